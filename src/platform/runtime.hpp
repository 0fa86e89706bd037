// The asynchronous runtime: one event loop for the main task, run on the
// process's main thread, and one event loop per processor for connection
// tasks, each run by its own worker thread. A task spawned on a worker stays
// on that worker's loop, so one request never hops between threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel {

class Runtime {
 public:
  // workers == 0 means one per available processor.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The main thread's loop.
  asio::io_context& main_context() { return main_; }
  // The next worker's executor, round robin.
  asio::any_io_executor next_worker();

  // Runs `task` on the main loop, on the calling thread, until it completes;
  // then stops the workers. Returns the task's result.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Stops every loop and joins the worker threads. Idempotent.
  void shutdown();

 private:
  struct Worker;
  asio::io_context main_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
};

}  // namespace quorvel

#include "platform/runtime_impl.hpp"
