/*
 * Starts a program with posix_spawnp, with its standard output and error placed on memory files
 * that stay open in the test, and its standard input taken from a memory file holding the given
 * text or from /dev/null. A pidfd lets wait_for_exit poll for the end with a time-out before
 * waitpid reaps the child, while stop signals and reaps at once. reaped_ keeps both from calling
 * waitpid twice and lets exit_code and term_signal read the stored status. run_program chains
 * start, wait, kill on time-out and reading the output.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::test {
namespace {

// MFD_CLOEXEC keeps these descriptors out of the child; the file actions below give it copies on
// 0, 1 and 2, and those copies do not carry the flag.
int memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
  return fd;
}

// Reads from offset zero with pread, so the offset the child writes at does not move, and each
// call returns everything written so far.
std::string read_all(int fd) {
  std::string content;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return content;
}

// Matches only the exact name followed by '=': "PATH" matches "PATH=/bin" but not "PATHEXT=x" or a
// bare "PATH".
bool has_name(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// Inherited entries named in env or unset_env are dropped and env's pairs are appended last, so a
// replaced variable appears once, with the new value.
std::vector<std::string> environment_for(const ProgramRun& run) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool dropped = std::any_of(run.env.begin(), run.env.end(),
                               [&](const auto& kv) { return has_name(entry, kv.first); }) ||
                   std::any_of(run.unset_env.begin(), run.unset_env.end(),
                               [&](const auto& name) { return has_name(entry, name); });
    if (!dropped) entries.push_back(entry);
  }
  for (const auto& [name, value] : run.env) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers point into `texts`, which must stay alive and unresized while they are used; the
// trailing null ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const ProgramRun& run) {
  out_fd_ = memory_file("child-stdout");
  err_fd_ = memory_file("child-stderr");
  int in_fd = -1;
  if (run.input) {
    in_fd = memory_file("child-stdin");
    if (::write(in_fd, run.input->data(), run.input->size()) != static_cast<ssize_t>(run.input->size())) {
      ADD_FAILURE() << "cannot prepare standard input";
    }
    ::lseek(in_fd, 0, SEEK_SET);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd_, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // SIGPIPE goes back to its default in the child, because a signal ignored in this process would
  // stay ignored across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = run.argv;
  std::vector<std::string> env = environment_for(run);
  auto argv = pointers(args);
  auto envp = pointers(env);
  // at(0) throws on an empty argv instead of reading past it.
  int e = ::posix_spawnp(&pid_, args.at(0).c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // After the spawn the child holds its own copy on descriptor 0, so this one is no longer needed.
  if (in_fd >= 0) ::close(in_fd);
  if (e != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args.at(0) << ": " << std::strerror(e);
    return;
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (started() && !reaped_) stop(SIGKILL);
  for (int fd : {pidfd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!started()) return false;
  if (reaped_) return true;
  // The pidfd becomes readable when the child ends without reaping it; waitpid afterwards returns
  // at once.
  pollfd watch{pidfd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  while (::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return true;
}

void ChildProcess::stop(int signal) {
  if (!started() || reaped_) return;
  ::kill(pid_, signal);
  while (::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// For example, a child killed by SIGKILL gives -1 here and 9 from term_signal.
int ChildProcess::exit_code() const {
  return reaped_ && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

int ChildProcess::term_signal() const {
  return reaped_ && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
}

std::string ChildProcess::out() const { return out_fd_ >= 0 ? read_all(out_fd_) : std::string(); }
std::string ChildProcess::err() const { return err_fd_ >= 0 ? read_all(err_fd_) : std::string(); }

ProgramResult run_program(const ProgramRun& run, std::chrono::milliseconds timeout) {
  ChildProcess child(run);
  ProgramResult result;
  if (!child.started()) return result;
  // After a time-out the child is killed and reaped, but its status is ignored: exit_code stays -1
  // and term_signal 0. Output written before the kill can still be read.
  if (!child.wait_for_exit(timeout)) {
    result.timed_out = true;
    child.stop(SIGKILL);
  }
  result.exit_code = result.timed_out ? -1 : child.exit_code();
  result.term_signal = result.timed_out ? 0 : child.term_signal();
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace quorvel::test
