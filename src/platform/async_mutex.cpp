/*
 * Keeps the lock flag and a FIFO of suspended waiters under state_mutex_, and resumes any waiter
 * only after that mutex is let go.
 */
#include "platform/async_mutex.hpp"

namespace quorvel {

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::enqueue(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  // The lock is already marked taken for this waiter, so resume() can post it outside the state
  // mutex.
  waiter->resume();
}

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken: it passes to the first waiter directly.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume();
}

}  // namespace quorvel
