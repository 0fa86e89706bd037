/*
 * Runs the client binary as a child process with a chosen environment, identity and output target.
 * It collects the child's output until both pipes close or the guard time passes, then reaps the
 * child. TestServer binds a Unix socket when it is constructed. Each serve_once starts a worker
 * thread that accepts one connection, reads up to the first line feed, answers as told and, unless
 * told to close, drains until the client closes. received and the destructor join that worker, so
 * received_ is read only after the thread writing it has ended.
 */
#include "cli/cli_harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvel::cli_test {
namespace {

// Guards against a client or a server side that waits for ever. Generous,
// because the machine is shared; a passing run never comes near it.
constexpr int guard_milliseconds = 20'000;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Reads once into `into`. End of file, or any read error other than an interrupted call, marks the
// stream closed; EINTR leaves it open for another try.
void append_available(int fd, std::string& into, bool& open) {
    char chunk[65536];
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count > 0) {
        into.append(chunk, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        open = false;
    }
}

// Copies the current environment without any QUORVEL_SOCKET entry (a 15-character prefix), then
// adds one only when a path is given, so the child never sees two values or the test's own.
std::vector<std::string> environment_with_socket(const std::optional<std::string>& socket_path) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "QUORVEL_SOCKET=", 15) != 0) entries.emplace_back(*entry);
    }
    if (socket_path) entries.push_back("QUORVEL_SOCKET=" + *socket_path);
    return entries;
}

// The pointers point into `texts`, which must stay alive and unresized while argv or envp is used;
// the trailing null ends the array for execve.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options) {
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed (the server thread runs).
    std::vector<std::string> argv_texts{options.program.value_or(QUORVEL_CLI_PATH)};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<std::string> env_texts = environment_with_socket(options.socket_path);
    std::vector<char*> envp = pointers_to(env_texts);

    // A dropped identity might not be allowed through the directories that
    // lead to the program, so the program is opened while still privileged
    // and started from that descriptor.
    int program_fd = -1;
    if (options.run_as) {
        program_fd = open(argv[0], O_RDONLY | O_CLOEXEC);
        if (program_fd < 0) fail("open program");
    }
    int stdout_fd = -1;
    if (options.stdout_file) {
        stdout_fd = open(options.stdout_file->c_str(), O_WRONLY | O_CLOEXEC);
        if (stdout_fd < 0) fail("open stdout file");
    }
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0) fail("pipe2");
    // Without a file, standard output goes to the pipe's write end, which is why the parent later
    // closes stdout_fd only when it differs from out_pipe[1].
    if (stdout_fd < 0) stdout_fd = out_pipe[1];

    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        dup2(stdout_fd, STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (options.run_as) {
            gid_t group = static_cast<gid_t>(*options.run_as);
            // The group is set from the same number as the user. Supplementary groups and the
            // group are changed before the user, since after setuid they can no longer be changed.
            // Exit code 126 tells a failed drop apart from 127, a failed exec.
            if (setgroups(0, nullptr) < 0 || setgid(group) < 0 || setuid(*options.run_as) < 0) _exit(126);
        }
        if (program_fd >= 0) {
            fexecve(program_fd, argv.data(), envp.data());
        } else {
            execve(argv[0], argv.data(), envp.data());
        }
        _exit(127);
    }
    // The parent closes its write ends so that its reads reach end of file once the child's copies
    // are closed.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (stdout_fd != out_pipe[1]) close(stdout_fd);
    if (program_fd >= 0) close(program_fd);

    CliRun run;
    bool out_open = true, err_open = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_milliseconds);
    while (out_open || err_open) {
        // Recomputed on each pass so that the whole wait, not each poll, is bounded by the guard
        // time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // A negative descriptor makes poll ignore that entry, so a stream already at end of file
        // is no longer watched.
        pollfd watched[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) fail("poll");
        if (watched[0].revents) append_available(out_pipe[0], run.out, out_open);
        if (watched[1].revents) append_available(err_pipe[0], run.err, err_open);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    // For example, a normal exit with code 2 gives 2, and death by SIGKILL (9) gives -9.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

TestServer::TestServer(std::string path) : path_(std::move(path)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero in sun_path, which the zero-initialised
    // address supplies.
    if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("test socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) fail("bind");
    if (listen(listen_fd_, 8) < 0) fail("listen");
}

TestServer::~TestServer() {
    if (worker_.joinable()) worker_.join();
    close(listen_fd_);
}

bool TestServer::connection_pending() const {
    pollfd watched{listen_fd_, POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
}

void TestServer::serve_once(Reply reply) {
    if (worker_.joinable()) worker_.join();
    received_.clear();
    worker_ = std::thread([this, reply = std::move(reply)] {
        pollfd waiting{listen_fd_, POLLIN, 0};
        // If no client connects within the guard time, the worker returns without serving, and
        // received() then returns an empty string.
        if (poll(&waiting, 1, guard_milliseconds) <= 0) return;
        int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        bool open = true;
        auto read_more = [&] {
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, guard_milliseconds) <= 0) {
                open = false;
                return;
            }
            append_available(connection, received_, open);
        };
        while (open && received_.find('\n') == std::string::npos) read_more();
        // Reading stopped at the first line feed, or when the client closed or stayed silent for
        // the guard time. Bytes after the line feed that came in the same read are kept as well.
        if (!reply.close_without_answering) {
            const std::string& answer = reply.answer;
            size_t sent = 0;
            while (sent < answer.size()) {
                // MSG_NOSIGNAL makes a send to a client that already closed return an error
                // instead of raising SIGPIPE in the test process; any such error just stops the
                // answer.
                ssize_t count = send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) break;
                sent += static_cast<size_t>(count);
            }
            if (!reply.close_after_answer) {
                while (open) read_more();
            }
        }
        close(connection);
    });
}

// Blocks until the worker has finished, so the returned bytes are complete.
std::string TestServer::received() {
    if (worker_.joinable()) worker_.join();
    return received_;
}

}  // namespace quorvel::cli_test
