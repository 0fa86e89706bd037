/*
 * Owns the worker loops: each Worker's guard keeps its loop running on its own thread, next_worker
 * hands out their executors in turn, and shutdown drops the guards, stops the loops and joins the
 * threads.
 */
#include "platform/runtime.hpp"

#include <asio/executor_work_guard.hpp>

namespace quorvel {

struct Runtime::Worker {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  // Declared last so the context and guard exist before the thread starts running the loop.
  std::thread thread{[this] { context.run(); }};
};

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::next_worker() {
  // The constructor makes at least one worker, so the modulo is defined; with 4 workers, counter 6
  // picks worker 2.
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->context.get_executor();
}

void Runtime::shutdown() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->context.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  main_.stop();
}

}  // namespace quorvel
