// What the client tests need around the real quorvel-cli binary: a way to run
// the program and collect everything it says, and a stand-in daemon that
// records the bytes it receives and answers what the test tells it to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::cli_test {

struct CliRun {
    int exit_status = -1;  // the exit code, or minus the signal that ended it
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct CliOptions {
    // QUORVEL_SOCKET for the run; nullopt leaves the variable unset.
    std::optional<std::string> socket_path = std::nullopt;
    // Run with this user and group identity instead of the test's own
    // (needs root); the program must be executable for it.
    std::optional<uid_t> run_as = std::nullopt;
    // Send standard output to this file instead of collecting it.
    std::optional<std::string> stdout_file = std::nullopt;
    // The program to run in place of the built quorvel-cli (a copy of it).
    std::optional<std::string> program = std::nullopt;
};

// Runs quorvel-cli with `args` and waits for it. A run that does not end
// within a generous guard time is killed (by its pid) and marked timed_out,
// so a client that waits for ever fails the test instead of hanging it.
CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options);

// How the stand-in daemon treats the one connection it serves.
struct Reply {
    // Sent after the first line feed arrives.
    std::string answer = {};
    // Close the connection after the request instead of answering.
    bool close_without_answering = false;
    // Close right after answering. Otherwise the connection stays open,
    // as the real daemon keeps it, until the client closes it.
    bool close_after_answer = false;
};

// A listening Unix socket at `path`, served on a thread of its own, one
// connection at a time.
class TestServer {
public:
    explicit TestServer(std::string path);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Accepts the next connection on a background thread and handles it.
    void serve_once(Reply reply);
    // Waits for the served connection to end; returns every byte received.
    std::string received();
    // Whether a connection is waiting to be accepted right now.
    bool connection_pending() const;

private:
    std::string path_;
    int listen_fd_ = -1;
    std::thread worker_;
    std::string received_;
};

}  // namespace quorvel::cli_test
