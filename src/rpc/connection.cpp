#include "rpc/connection.hpp"

#include "rpc/dispatch.hpp"
#include "rpc/line_framer.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <sys/socket.h>

namespace quorvel::rpc {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes are read into this per-thread buffer and copied into the
// connection's framer before the coroutine waits again, so an idle
// connection holds no read buffer of its own.
thread_local char read_scratch[64 * 1024];

enum class ReadEnd { data, end_of_input };

// Reads what is available into `framer`, waiting on the event loop when
// nothing is.
asio::awaitable<Result<ReadEnd>> read_some(Stream& stream, LineFramer& framer) {
  for (;;) {
    ssize_t n = ::recv(stream.native_handle(), read_scratch, sizeof read_scratch, 0);
    if (n > 0) {
      framer.append(std::string_view(read_scratch, static_cast<size_t>(n)));
      co_return ReadEnd::data;
    }
    if (n == 0) co_return ReadEnd::end_of_input;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::last_os();
    auto [ec] = co_await stream.async_wait(Stream::wait_read, use_tuple);
    if (ec) co_return Error::os(ec.value());
  }
}

// Writes the whole answer; most answers leave in one call without waiting.
asio::awaitable<Result<void>> write_all(Stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(stream.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) co_return Error("write zero");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::last_os();
    auto [ec] = co_await stream.async_wait(Stream::wait_write, use_tuple);
    if (ec) co_return Error::os(ec.value());
  }
  co_return ok();
}

// Answers one line. False when the connection must close without answering.
asio::awaitable<Result<bool>> answer(Stream& stream, const CommandHandler& run, std::string_view line) {
  std::optional<std::string> reply = co_await answer_line(run, line);
  if (!reply) co_return false;
  Result<void> written = co_await write_all(stream, *reply);
  if (!written) co_return written.error();
  co_return true;
}

}  // namespace

asio::awaitable<Result<void>> serve_connection(Stream stream, CommandHandler run) {
  asio::error_code ignored;
  stream.non_blocking(true, ignored);
  LineFramer framer;
  for (;;) {
    LineFramer::Next next = framer.next();
    if (next.kind == LineFramer::Kind::none) {
      Result<ReadEnd> read = co_await read_some(stream, framer);
      if (!read) co_return read.error();
      if (*read == ReadEnd::data) continue;
      next = framer.finish();
      if (next.kind == LineFramer::Kind::none) co_return ok();
    }
    if (next.kind == LineFramer::Kind::too_long) {
      // The rest of the line is never read: the connection ends here.
      Result<void> written = co_await write_all(stream, error_answer(line_too_long_message));
      if (!written) co_return written.error();
      co_return Error(std::string(line_too_long_message));
    }
    Result<bool> answered = co_await answer(stream, run, next.text);
    if (!answered) co_return answered.error();
    if (!*answered) co_return Error("stream did not contain valid UTF-8");
  }
}

asio::awaitable<Result<void>> handle(Stream stream, std::shared_ptr<Engine> engine) {
  CommandHandler run = [engine](std::string_view cmd, const Json& request) {
    return dispatch(*engine, cmd, request);
  };
  co_return co_await serve_connection(std::move(stream), std::move(run));
}

}  // namespace quorvel::rpc
