#include "platform/async_mutex.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Lets other tasks on the same executor run before this one goes on.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs the contexts on one thread each until every one runs out of work.
void run_on_threads(std::vector<asio::io_context*> contexts) {
  std::vector<std::thread> threads;
  for (auto* c : contexts) threads.emplace_back([c] { c->run(); });
  for (auto& t : threads) t.join();
}

TEST(AsyncMutex, KeepsCriticalSectionsApartAcrossThreads) {
  // Each critical section reads the counter, suspends, and writes it back:
  // without mutual exclusion updates are lost and sections overlap.
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  asio::io_context a, b;
  constexpr int tasks = 40, rounds = 25;
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(t % 2 ? a : b, [&]() -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) overlaps++;
        int seen = counter;
        co_await yield_now();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }, asio::detached);
  }
  run_on_threads({&a, &b});
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, tasks * rounds);
}

TEST(AsyncMutex, GrantsTheLockInRequestOrderAcrossExecutors) {
  AsyncMutex mutex;
  asio::io_context a, b;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.owns_lock());

  std::vector<int> order;
  constexpr int waiters = 8;
  for (int i = 0; i < waiters; ++i) {
    auto& context = i % 2 ? a : b;
    asio::co_spawn(context, [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await yield_now();  // hold it a moment, so later waiters stay queued
    }, asio::detached);
    context.poll();  // the waiter reaches lock() and queues up before the next
    context.restart();
  }
  ASSERT_TRUE(order.empty());

  holder.release();
  while (order.size() < waiters) {
    a.poll();
    a.restart();
    b.poll();
    b.restart();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, ResumesAWaiterOnItsOwnThreadNotTheReleasers) {
  AsyncMutex mutex;
  asio::io_context waiter_context, releaser_context;
  std::thread::id waiter_thread, resumed_on, released_on;
  std::atomic<bool> waiter_queued{false};

  auto holder = mutex.try_lock();
  asio::co_spawn(waiter_context, [&]() -> asio::awaitable<void> {
    waiter_thread = std::this_thread::get_id();
    waiter_queued = true;
    auto guard = co_await mutex.lock();
    resumed_on = std::this_thread::get_id();
  }, asio::detached);
  asio::co_spawn(releaser_context, [&]() -> asio::awaitable<void> {
    while (!waiter_queued) co_await yield_now();
    co_await yield_now();
    released_on = std::this_thread::get_id();
    holder.release();
  }, asio::detached);
  run_on_threads({&waiter_context, &releaser_context});

  EXPECT_NE(released_on, waiter_thread);
  EXPECT_EQ(resumed_on, waiter_thread);
}

TEST(AsyncMutex, AWaitingTaskLeavesItsThreadFreeForOthers) {
  // One thread only. The holder keeps the lock until a third task signals it;
  // that task can run only if the waiter suspends instead of blocking.
  AsyncMutex mutex;
  asio::io_context context;
  asio::steady_timer signal(context, asio::steady_timer::time_point::max());
  std::vector<std::string> events;

  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    events.push_back("holder locked");
    co_await signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    events.push_back("holder releases");
  }, asio::detached);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    events.push_back("waiter locked");
  }, asio::detached);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    events.push_back("signaller ran");
    signal.cancel();
    co_return;
  }, asio::detached);

  // A bound on the run, so a fault shows as a failure and not as a hang.
  context.run_for(10s);
  EXPECT_EQ(events, (std::vector<std::string>{"holder locked", "signaller ran", "holder releases",
                                              "waiter locked"}));
}

TEST(AsyncMutex, HandsTheLockToTheQueuedWaiterSoNewcomersCannotBarge) {
  AsyncMutex mutex;
  asio::io_context context;
  bool waiter_got_it = false;
  auto holder = mutex.try_lock();
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    waiter_got_it = true;
  }, asio::detached);
  context.poll();
  context.restart();

  holder.release();
  // The waiter has not run yet, but the lock is already its own.
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  context.run();
  EXPECT_TRUE(waiter_got_it);
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, GuardOwnershipMovesAndReleasesOnce) {
  AsyncMutex mutex;
  AsyncMutex::Guard outer;
  {
    auto inner = mutex.try_lock();
    ASSERT_TRUE(inner.owns_lock());
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    outer = std::move(inner);
    EXPECT_FALSE(inner.owns_lock());
  }
  // The moved-from guard went out of scope without releasing.
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  outer.release();
  outer.release();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace quorvel
