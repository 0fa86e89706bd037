// A mutual-exclusion lock for asio coroutines. A task that finds the lock
// taken is suspended, never blocked: its worker thread goes on running other
// tasks. Waiters get the lock in the order they asked for it (FIFO), and each
// one is resumed on its own executor, never on the thread of whoever released
// the lock. The lock is handed straight to the first waiter on release, so a
// newcomer cannot overtake a task that is already queued.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes
//
// Every waiter must be resumed or its executor's context must still exist when
// the mutex is destroyed: destroy the mutex only after its users are done.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    // Releases early; does nothing when already released.
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock, suspending the calling coroutine while another holds it.
  asio::awaitable<Guard> lock();
  // Takes the lock only if it is free and nobody is queued for it.
  Guard try_lock();

 private:
  // A suspended lock() call, type-erased so that handlers of any executor
  // can wait in one queue.
  struct Waiter {
    virtual ~Waiter() = default;
    // Schedules the waiting coroutine on its own executor.
    virtual void resume() = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      // post, not dispatch: the releasing task may be running on the same
      // executor, inside a destructor, and must not run the waiter inline.
      asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    Handler handler;
  };

  // Either queues `waiter` or, when the lock is free, takes it for the waiter
  // and resumes it at once.
  void enqueue(std::unique_ptr<Waiter> waiter);
  // Hands the lock to the first waiter, or frees it.
  void unlock();

  std::mutex state_mutex_;  // guards the two members below; never held across a wait
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  // The lock was taken a moment ago; queue up. enqueue() checks again under
  // the state mutex, so a release in between is not missed.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        enqueue(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
  // Resumed only once the releaser has handed the lock to this waiter.
  co_return Guard(this);
}

}  // namespace quorvel
