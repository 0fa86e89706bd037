// The cost of the coroutine lock that serialises the engine's state-file and
// tunnel cycles: taking a free lock, and handing a contended one between
// tasks on one thread and across two threads.
#include "platform/async_mutex.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using quorvel::AsyncMutex;

asio::awaitable<void> lock_rounds(AsyncMutex& mutex, int rounds, bool yield_inside) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    if (yield_inside) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// One task alone: the lock is always free, so lock() never suspends.
void BM_UncontendedLock(benchmark::State& state) {
  AsyncMutex mutex;
  asio::io_context context;
  for (auto _ : state) {
    asio::co_spawn(context, lock_rounds(mutex, 1000, false), asio::detached);
    context.run();
    context.restart();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UncontendedLock);

// Tasks that hold the lock across a suspension, so every lock() after the
// first waits and is handed the lock by the task before it.
void BM_HandoffOneThread(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  AsyncMutex mutex;
  asio::io_context context;
  for (auto _ : state) {
    for (int t = 0; t < tasks; ++t) asio::co_spawn(context, lock_rounds(mutex, 100, true), asio::detached);
    context.run();
    context.restart();
  }
  state.SetItemsProcessed(state.iterations() * tasks * 100);
}
BENCHMARK(BM_HandoffOneThread)->Arg(2)->Arg(16);

// The same with the tasks split over two threads: each handoff may wake the
// other thread, which is the cost a busy daemon pays.
void BM_HandoffTwoThreads(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  AsyncMutex mutex;
  for (auto _ : state) {
    asio::io_context a, b;
    for (int t = 0; t < tasks; ++t) asio::co_spawn(t % 2 ? a : b, lock_rounds(mutex, 100, true), asio::detached);
    std::thread other([&] { b.run(); });
    a.run();
    other.join();
  }
  state.SetItemsProcessed(state.iterations() * tasks * 100);
}
BENCHMARK(BM_HandoffTwoThreads)->Arg(2)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
