// The cost of one child-process run through the runner, from start to the
// awaited exit, next to a bare posix_spawn + blocking waitpid of the same
// program, run interleaved on the same machine.
#include "platform/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

void run_once(asio::io_context& loop, quorvel::Command command, benchmark::State& state) {
  bool ok = false;
  asio::co_spawn(loop, [&, command]() -> asio::awaitable<void> {
    auto done = co_await quorvel::run(command);
    ok = done.ok() && done->success();
  }, asio::detached);
  loop.restart();
  loop.run();
  if (!ok) state.SkipWithError("run failed");
}

void BM_RunTrue(benchmark::State& state) {
  asio::io_context loop;
  quorvel::Command command;
  command.program = "true";
  for (auto _ : state) run_once(loop, command, state);
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

// The shape of "awg pubkey": 44 bytes fed, one line captured.
void BM_RunCatFedAndCaptured(benchmark::State& state) {
  asio::io_context loop;
  quorvel::Command command;
  command.program = "cat";
  command.input = std::string("qI9KczZGf+5OVbFExBR1YlhwsExoXMT6ZHXzimAbfkQ=");
  command.out = quorvel::Output::capture;
  command.err = quorvel::Output::capture;
  for (auto _ : state) run_once(loop, command, state);
}
BENCHMARK(BM_RunCatFedAndCaptured)->Unit(benchmark::kMicrosecond);

void BM_BareSpawnAndWait(benchmark::State& state) {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
