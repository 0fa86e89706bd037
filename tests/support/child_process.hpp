// Running a program from a test: found on PATH, with added environment
// variables, its standard input from a text (or /dev/null), its standard
// output and error captured in memory files that can be read at any time.
// The test owns the child: it is ended (by its pid) and reaped at the latest
// when the ChildProcess goes out of scope.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quorvel::test {

struct ProgramRun {
  std::vector<std::string> argv{};                         // argv[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>> env{};  // added to or replacing this process's
  std::vector<std::string> unset_env{};                    // removed from the child's environment
  std::optional<std::string> input{};                      // nullopt: /dev/null
};

class ChildProcess {
 public:
  // Starts the program; a failure to start fails the current test.
  explicit ChildProcess(const ProgramRun& run);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Waits up to `timeout` for the child to exit; true when it has.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  // Sends `signal` and waits for the exit.
  void stop(int signal);
  bool exited() const { return reaped_; }
  // Exit code after a normal exit, else -1.
  int exit_code() const;
  // The signal that ended the child, else 0.
  int term_signal() const;

  // What the child has written so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wait_status_ = 0;
  bool reaped_ = false;
};

struct ProgramResult {
  int exit_code = -1;  // -1 after a signal or a time-out
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program to its end; a child still running after `timeout` is killed
// and reported as timed out.
ProgramResult run_program(const ProgramRun& run,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace quorvel::test
