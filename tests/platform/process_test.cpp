// The child-process runner: streams captured, fed, inherited or discarded;
// exit status; start failures; a child that leaves before reading its input;
// many runs at once on several event loops.
#include "platform/process.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using test::run_async;
using ::testing::HasSubstr;

// Awaits the runner's task through the test helper run_async and hands back its Result, so each
// test can start one child as a plain blocking call.
Result<Completed> run_now(Command command) { return run_async(run(std::move(command))); }

// Builds a Command field by field; by default input is left unset and both streams are inherited,
// so only tests that pass Output::capture find text in out or err.
Command program(std::string name, std::vector<std::string> args = {},
                std::optional<std::string> input = std::nullopt, Output out = Output::inherit,
                Output err = Output::inherit) {
  Command command;
  command.program = std::move(name);
  command.args = std::move(args);
  command.input = std::move(input);
  command.out = out;
  command.err = err;
  return command;
}

// Runs script through sh -c with both streams captured and no input, so a test can check out and
// err apart.
Command shell(std::string script) {
  return program("sh", {"-c", std::move(script)}, std::nullopt, Output::capture, Output::capture);
}

TEST(Process, CapturesOutputAndErrorSeparately) {
  // The two writes to out have one to err between them, yet out must hold both joined in order,
  // err only its own text, and no line feed may be added.
  auto done = run_now(shell("printf 'to out\\n'; printf 'to err' >&2; printf 'more out'"));
  ASSERT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(done->out, "to out\nmore out");
  EXPECT_EQ(done->err, "to err");
  EXPECT_TRUE(done->success());
}

TEST(Process, DiscardedOutputIsNotCaptured) {
  Command command = shell("echo visible-only-if-broken; echo on-err >&2");
  // Only out is discarded while err stays captured, so out must be empty and err must still hold
  // the echo's line with its line feed.
  command.out = Output::discard;
  auto done = run_now(command);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "");
  EXPECT_EQ(done->err, "on-err\n");
}

TEST(Process, FeedsInputExactlyAndClosesIt) {
  // No line feed is added, and cat only ends because its input was closed.
  Command command = program("cat", {}, "key-without-newline", Output::capture);
  auto done = run_now(command);
  ASSERT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(done->out, "key-without-newline");
}

TEST(Process, EmptyInputIsAnImmediateEnd) {
  auto done = run_now(program("wc", {"-c"}, "", Output::capture));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "0\n");
}

TEST(Process, LargeInputAndOutputFlowTogetherWithoutDeadlock) {
  // Both directions exceed a pipe's buffer: the input must be written while
  // the output is read.
  std::string big(4 << 20, 'x');
  // Puts a line feed at indexes 0, 61, 122 and so on through the 4 << 20 = 4194304 bytes, so cat
  // sees text lines; both the size and the whole content are compared.
  for (size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  auto done = run_now(program("cat", {}, big, Output::capture));
  ASSERT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(done->out.size(), big.size());
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two 4 MiB strings.
  EXPECT_TRUE(done->out == big);
}

// One row of the exit-status table: the script, whether success() must hold, and either the
// expected exit code or, when exit_code is -1, the signal that must have ended the shell.
struct ExitCase {
  const char* name;
  const char* script;
  bool success;
  int exit_code;   // -1: killed by a signal
  int signal;
};

// Lets gtest name a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, ReportsTheWaitStatus) {
  const ExitCase& c = GetParam();
  auto done = run_now(shell(c.script));
  ASSERT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(done->success(), c.success);
  // A non-negative exit_code means a normal exit checked with WIFEXITED and WEXITSTATUS; otherwise
  // the status must show death by signal, checked with WTERMSIG.
  if (c.exit_code >= 0) {
    ASSERT_TRUE(WIFEXITED(done->wait_status));
    EXPECT_EQ(WEXITSTATUS(done->wait_status), c.exit_code);
  } else {
    ASSERT_TRUE(WIFSIGNALED(done->wait_status));
    EXPECT_EQ(WTERMSIG(done->wait_status), c.signal);
  }
}

// $$ is the shell's own pid, so kill signals the shell itself; Max checks that 255, the highest
// code, comes back intact. The lambda makes each name the test's suffix, as in
// ReportsTheWaitStatus/Terminated.
INSTANTIATE_TEST_SUITE_P(Statuses, ProcessExit,
                         ::testing::Values(ExitCase{"Zero", "exit 0", true, 0, 0},
                                           ExitCase{"One", "exit 1", false, 1, 0},
                                           ExitCase{"Max", "exit 255", false, 255, 0},
                                           ExitCase{"Terminated", "kill -TERM $$", false, -1, SIGTERM},
                                           ExitCase{"Killed", "kill -KILL $$", false, -1, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Process, StartFailuresGiveTheOsError) {
  test::TempDir dir;
  // The script exists and has a #! line but mode 0644, so starting it must give EACCES (13) rather
  // than ENOENT.
  test::write_text_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);

  // A bare name is looked up on the search path; found nowhere, it gives ENOENT (2).
  auto missing = run_now(program("quorvel-no-such-program-anywhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");

  // A path naming a file that does not exist gives the same ENOENT as a name missing from the
  // search path.
  auto missing_path = run_now(program(dir / "absent"));
  ASSERT_FALSE(missing_path.ok());
  EXPECT_EQ(missing_path.error().render(), "No such file or directory (os error 2)");

  auto not_executable = run_now(program(dir / "not-executable"));
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error().render(), "Permission denied (os error 13)");
}

TEST(Process, ProgramIsFoundOnTheSearchPath) {
  test::TempDir dir;
  test::write_text_file(dir / "quorvel-test-tool", "#!/bin/sh\nprintf found\n");
  ::chmod((dir / "quorvel-test-tool").c_str(), 0755);
  // PATH is set from the temporary directory while path lives, so the bare name below resolves to
  // the script written above.
  test::ScopedEnv path("PATH", test::path_with(dir.path()));
  auto done = run_now(program("quorvel-test-tool", {}, std::nullopt, Output::capture));
  ASSERT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(done->out, "found");
}

TEST(Process, AddsAndReplacesEnvironmentVariables) {
  test::ScopedEnv replaced("QUORVEL_TEST_REPLACED", "old");
  test::ScopedEnv kept("QUORVEL_TEST_KEPT", "kept");
  // Prints the three variables between bars, then counts the env lines defining
  // QUORVEL_TEST_REPLACED; a count of 1 shows the new value replaced the inherited one instead of
  // sitting beside it.
  Command command = shell("printf '%s|%s|%s|' \"$QUORVEL_TEST_ADDED\" \"$QUORVEL_TEST_REPLACED\" "
                          "\"$QUORVEL_TEST_KEPT\"; env | grep -c '^QUORVEL_TEST_REPLACED='");
  // Entries go on top of the inherited environment: ADDED is new, REPLACED overrides the parent's
  // old, and KEPT must come through untouched.
  command.env = {{"QUORVEL_TEST_ADDED", "added value"}, {"QUORVEL_TEST_REPLACED", "new"}};
  auto done = run_now(command);
  ASSERT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(done->out, "added value|new|kept|1\n");
}

// A process that does not ignore SIGPIPE itself (this test does not) must
// survive feeding a child that has gone: the write fails with an error value.
TEST(Process, ChildThatExitsBeforeReadingItsInputGivesAWriteError) {
  // std::signal returns the previous disposition, so this both sets SIGPIPE to its default and
  // asserts it already was; a SIGPIPE reaching this process would then end the whole test binary.
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  // 1 MiB is more than a pipe's buffer usually holds, so writing it to true, which exits without
  // reading, must meet a closed read end.
  std::string big(1 << 20, 'k');
  auto done = run_now(program("true", {}, big));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().render(), "Broken pipe (os error 32)");

  // A SIGPIPE left blocked and pending on this thread would fire later, once unblocked, so none
  // may remain.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
  // The runner is usable again afterwards.
  auto next = run_now(program("cat", {}, "again", Output::capture));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->out, "again");
}

// Returns the text after "name:\t" up to the line feed in /proc status text, or "" when the field
// is absent; for "SigBlk:\t0000000000000000\n" the value starts 6 + 2 bytes after the match and
// runs 16 bytes.
std::string status_field(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":\t");
  if (at == std::string::npos) return "";
  auto end = status.find('\n', at);
  return status.substr(at + name.size() + 2, end - at - name.size() - 2);
}

// The daemon ignores SIGPIPE; its tools must start with the default action
// and nothing blocked.
TEST(Process, ChildStartsWithSigpipeDefaultAndNoSignalsBlocked) {
  // Puts this thread in the daemon's state, SIGPIPE ignored and SIGUSR1 blocked; both survive fork
  // and exec unless the runner resets them in the child.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  auto done = run_now(program("cat", {"/proc/self/status"}, std::nullopt, Output::capture));

  // Restored before any assertion, so a failing ASSERT cannot leave them changed for later tests.
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(done.ok());
  // SigIgn and SigBlk are hexadecimal masks in which signal n is bit n - 1, so SIGPIPE, 13 on
  // Linux, is bit 12.
  unsigned long long ignored = std::stoull(status_field(done->out, "SigIgn"), nullptr, 16);
  unsigned long long masked = std::stoull(status_field(done->out, "SigBlk"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(masked, 0u);
}

// Collects the link targets in a /proc fd directory that name pipes, as pipe:[inode], so listings
// compare by pipe identity rather than descriptor number; an unopenable directory gives an empty
// set.
std::set<std::string> pipes_open_in(const std::string& fd_dir) {
  std::set<std::string> pipes;
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256];
      // readlinkat does not terminate its text, hence the length n and one byte kept spare; . and
      // .. are not links, fail, and are skipped.
      ssize_t n = ::readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.rfind("pipe:", 0) == 0) pipes.insert(link);
    }
    ::closedir(dir);
  }
  return pipes;
}

// While one child runs with its pipes open, a second child must not inherit
// them: a leaked write end would keep the first child's output open.
TEST(Process, ConcurrentChildrenDoNotInheritEachOthersPipes) {
  // Pipes this process already had, so that only pipes appearing later are taken as the slow
  // child's.
  std::set<std::string> before = pipes_open_in("/proc/self/fd");
  asio::io_context context;
  std::string leaked;
  bool first_done = false;

  // (Commands are built outside the coroutines: g++ 12 miscompiles braced
  // lists of string literals inside a coroutine lambda.)
  Command slow = program("sh", {"-c", "sleep 1; cat"}, "x", Output::capture);
  // ls -l on /proc/$$/fd shows the lister shell's own descriptors with the same pipe:[inode]
  // targets that pipes_open_in collects.
  Command lister = program("sh", {"-c", "ls -l /proc/$$/fd/"}, std::nullopt, Output::capture);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    auto done = co_await run(slow);
    first_done = done.ok();
  }, asio::detached);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    // The 200 ms pause lets the slow child start and its pipes open, well inside its one-second
    // sleep.
    asio::steady_timer pause(context, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    std::set<std::string> first_childs;
    // New pipes here are this process's ends of the slow child's pipes; any of them found among
    // the lister's descriptors leaked through the second start.
    for (const auto& p : pipes_open_in("/proc/self/fd")) {
      if (!before.count(p)) first_childs.insert(p);
    }
    auto done = co_await run(lister);
    if (!done.ok()) co_return;
    for (const auto& p : first_childs) {
      if (done->out.find(p) != std::string::npos) leaked += p + " ";
    }
  }, asio::detached);
  // Both coroutines run on this one thread, so leaked and first_done need no locking.
  context.run();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(leaked, "");
}

// Runs awaited on several event loops, each driven by its own thread, as the
// daemon's workers do.
TEST(Process, ManyConcurrentRunsOnSeveralLoops) {
  // 64 runs split in turn over 2 loops, 32 on each.
  constexpr int kRuns = 64;
  constexpr int kLoops = 2;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<asio::io_context>());
  std::vector<std::string> outputs(kRuns), failures(kRuns);

  for (int i = 0; i < kRuns; ++i) {
    // $1 is the argument after the "sh" that fills $0, here i % 10, so sleep 0.0$1 waits 0 to 90
    // ms; run 23 sleeps 0.03 s and must print "run 23 3".
    Command command = program("sh", {"-c", "sleep 0.0$1; cat; printf \" $1\"", "sh", std::to_string(i % 10)},
                              "run " + std::to_string(i), Output::capture);
    // command is copied into the lambda because the local ends with the iteration while the
    // coroutine runs later; each run writes only its own index in outputs and failures, so the
    // threads never share an element.
    asio::co_spawn(*loops[i % kLoops], [&, i, command]() -> asio::awaitable<void> {
      auto done = co_await run(command);
      if (done.ok()) outputs[i] = done->out;
      else failures[i] = done.error().render();
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Each loop runs on its own thread until its coroutines end; joining makes their writes visible
  // to the checks below.
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(failures[i], "") << "run " << i;
    EXPECT_EQ(outputs[i], "run " + std::to_string(i) + " " + std::to_string(i % 10));
  }
}

}  // namespace
}  // namespace quorvel
