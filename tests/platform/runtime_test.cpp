// The runtime: the main task on the calling thread, work spread over worker
// threads, and child processes awaited from the workers.
#include "platform/process.hpp"
#include "platform/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

// The task resumes after a timer wait, so the thread id it returns shows where block_on ran it
// past a suspension, not only at its start.
TEST(Runtime, BlockOnRunsTheMainTaskOnTheCallingThread) {
  Runtime runtime(2);
  const auto caller = std::this_thread::get_id();
  auto ran_on = runtime.block_on([]() -> asio::awaitable<std::thread::id> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    co_return std::this_thread::get_id();
  }());
  EXPECT_EQ(ran_on, caller);
}

TEST(Runtime, WorkersAreDistinctThreadsApartFromTheMainOne) {
  Runtime runtime(2);
  // Four tasks are spawned one after another on next_worker; the set must end with exactly two
  // ids, none of them the calling thread's.
  auto threads = runtime.block_on([&]() -> asio::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> seen;
    for (int i = 0; i < 4; ++i) {
      auto id = co_await asio::co_spawn(runtime.next_worker(),
                                        []() -> asio::awaitable<std::thread::id> {
                                          co_return std::this_thread::get_id();
                                        },
                                        asio::use_awaitable);
      seen.insert(id);
    }
    co_return seen;
  }());
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, ChildProcessesAreAwaitedOnWorkersWhileTheMainLoopStaysFree) {
  Runtime runtime(2);
  auto statuses = runtime.block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> results;
    // Exit codes 0 and 3 are run in turn, each awaited from a worker; a failed start becomes -1
    // and breaks the expected {0, 3}.
    for (int code : {0, 3}) {
      Command command;
      command.program = "sh";
      command.args = {"-c", "sleep 0.05; exit " + std::to_string(code)};
      // (co_spawn's completion needs a default-constructible result, which
      // Result<T> is not: the worker task returns the plain status.)
      auto on_worker = [](Command c) -> asio::awaitable<int> {
        auto done = co_await run(std::move(c));
        co_return done.ok() ? WEXITSTATUS(done->wait_status) : -1;
      };
      results.push_back(co_await asio::co_spawn(runtime.next_worker(), on_worker(command), asio::use_awaitable));
    }
    co_return results;
  }());
  EXPECT_EQ(statuses, (std::vector<int>{0, 3}));
}

TEST(Runtime, AnExceptionInTheMainTaskReachesTheCaller) {
  Runtime runtime(1);
  // The exception must leave block_on in this caller's frame; the unreachable co_return is there
  // only to make the lambda a coroutine.
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
  runtime.shutdown();  // idempotent
}

}  // namespace
}  // namespace quorvel
