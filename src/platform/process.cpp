#include "platform/process.hpp"

#include "platform/spawn.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

using asio::posix::stream_descriptor;
constexpr auto with_error_code = asio::experimental::as_tuple(asio::use_awaitable);

// A write to a pipe whose reader has gone raises SIGPIPE for the writing
// thread. The daemon ignores SIGPIPE, but this runner must not depend on
// that (tests and other hosts do not), so the signal is blocked around the
// write and a SIGPIPE that the write itself raised is taken back before the
// mask is restored. The write then simply fails with EPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t written = ::write(fd, data, size);
  const int write_errno = errno;

  if (written < 0 && write_errno == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_errno;
  return written;
}

// Writes all of `input` to the child's standard input, then closes it so
// that the child sees the end of its input.
asio::awaitable<void> feed(stream_descriptor& pipe, std::string_view input,
                           std::optional<Error>& failure) {
  while (!input.empty()) {
    ssize_t n = write_without_sigpipe(pipe.native_handle(), input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      failure = Error("write zero");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      failure = Error::last_os();
      break;
    }
    auto [ec] = co_await pipe.async_wait(stream_descriptor::wait_write, with_error_code);
    if (ec) {
      failure = Error::os(ec.value());
      break;
    }
  }
  asio::error_code ignored;
  pipe.close(ignored);
}

// Reads a captured stream to its end.
asio::awaitable<void> collect(stream_descriptor& pipe, std::string& sink,
                              std::optional<Error>& failure) {
  char buffer[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), with_error_code);
    sink.append(buffer, n);
    if (ec == asio::error::eof) break;
    if (ec) {
      failure = Error::os(ec.value());
      break;
    }
  }
}

// The pidfd becomes readable when the child has exited; only then is it
// reaped, so waitpid returns at once and no thread is ever blocked.
asio::awaitable<void> await_exit(stream_descriptor& pidfd, pid_t pid, int& wait_status,
                                 std::optional<Error>& failure) {
  auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, with_error_code);
  if (ec) {
    failure = Error::os(ec.value());
    co_return;
  }
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      failure = Error::last_os();
      break;
    }
  }
}

asio::awaitable<void> nothing() { co_return; }

}  // namespace

bool Completed::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

asio::awaitable<Result<Completed>> run(Command command) {
  using namespace asio::experimental::awaitable_operators;

  auto started = spawn(command);
  if (!started) co_return std::move(started).error();
  Spawned& child = *started;

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the exit cannot be awaited on the loop. Do not leave
    // a child behind that nobody will ever reap.
    Error error = Error::last_os();
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return error;
  }

  auto executor = co_await asio::this_coro::executor;
  stream_descriptor exit_watch(executor, pidfd);
  stream_descriptor input_pipe(executor);
  stream_descriptor out_pipe(executor);
  stream_descriptor err_pipe(executor);
  if (child.input.valid()) input_pipe.assign(child.input.release());
  if (child.out.valid()) out_pipe.assign(child.out.release());
  if (child.err.valid()) err_pipe.assign(child.err.release());

  Completed completed;
  std::optional<Error> feed_failure, out_failure, err_failure, exit_failure;
  const std::string input = command.input.value_or(std::string());

  // All four run together: a child may fill its output pipe before it reads
  // its input, and may exit before either. Every awaitable is a named local:
  // g++ 12 mishandles temporaries inside a co_await expression. Each is
  // initialised once: asio's move assignment drops the frame it replaces
  // without destroying it.
  asio::awaitable<void> feeding = input_pipe.is_open() ? feed(input_pipe, input, feed_failure) : nothing();
  asio::awaitable<void> out_reading =
      out_pipe.is_open() ? collect(out_pipe, completed.out, out_failure) : nothing();
  asio::awaitable<void> err_reading =
      err_pipe.is_open() ? collect(err_pipe, completed.err, err_failure) : nothing();
  asio::awaitable<void> exiting = await_exit(exit_watch, child.pid, completed.wait_status, exit_failure);
  asio::awaitable<void> streams = std::move(feeding) && std::move(out_reading);
  asio::awaitable<void> all_streams = std::move(streams) && std::move(err_reading);
  asio::awaitable<void> everything = std::move(all_streams) && std::move(exiting);
  co_await std::move(everything);

  for (auto* failure : {&feed_failure, &out_failure, &err_failure, &exit_failure}) {
    if (*failure) co_return std::move(**failure);
  }
  co_return completed;
}

}  // namespace quorvel
