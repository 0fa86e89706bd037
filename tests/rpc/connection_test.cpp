// The connection task over a socket pair, with a stand-in command handler:
// framing, ordering, the end of input, and the ways a connection is closed.
#include "rpc/connection.hpp"
#include "rpc/line_framer.hpp"

#include "rpc/line_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quorvel::rpc {
namespace {

using namespace std::chrono_literals;
using test::LineClient;

// Answers {"cmd": name}; "slow" first waits 50 ms, so that an answer that
// overtook it would show.
asio::awaitable<Result<Json>> echo_slowly(std::string_view cmd, const Json&) {
  // The timer is made on the coroutine's own executor, so the 50 ms wait suspends on the
  // connection's io_context instead of blocking its thread.
  if (cmd == "slow") {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A two-level error; the answer renders the chain joined by ": ", which the burst test expects
  // as "outer: inner".
  if (cmd == "fail") co_return Error("outer", Error("inner"));
  co_return Json{{"cmd", std::string(cmd)}};
}

// The test drives client_ with blocking calls while io_ runs the server task on thread_. ended_ is
// a promise, so it receives the task's result once and ending() can be used once per test.
class Connection : public ::testing::Test {
 protected:
  // Starts the connection task on its own thread with `handler`.
  void start(CommandHandler handler = echo_slowly) {
    int fds[2];
    // fds[0] becomes the test's client and fds[1] is handed to asio, whose stream owns and closes
    // it from then on.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = std::make_unique<LineClient>(fds[0]);
    Stream stream(io_);
    stream.assign(asio::local::stream_protocol(), fds[1]);
    // The exception_ptr is ignored and only the Result is stored; one spawn means set_value runs
    // once.
    asio::co_spawn(io_, serve_connection(std::move(stream), std::move(handler)),
                   [this](std::exception_ptr, Result<void> result) { ended_.set_value(std::move(result)); });
    // io_.run returns once the spawned task has finished and no work remains, which is what lets
    // the destructor join.
    thread_ = std::thread([this] { io_.run(); });
  }

  // Dropping the client first gives the server end of input or a write error, so its task ends and
  // io_.run returns; joining before that would block forever.
  ~Connection() override {
    if (thread_.joinable()) {
      client_.reset();
      thread_.join();
    }
  }

  // How the connection task ended.
  Result<void> ending() {
    auto ended = ended_.get_future();
    // The 10 s bound turns a task that never ends into a failed Result instead of a hung test.
    if (ended.wait_for(10s) != std::future_status::ready) return Error("connection task did not end");
    return ended.get();
  }

  LineClient& client() { return *client_; }

  asio::io_context io_;
  std::unique_ptr<LineClient> client_;
  std::promise<Result<void>> ended_;
  std::thread thread_;
};

TEST_F(Connection, BurstOfLinesIsAnsweredInOrder) {
  start();
  // The burst mixes LF, CRLF and an empty line; the empty line still gets its own parse-error
  // answer, and all answers come in sending order even though "slow" takes 50 ms longer than
  // "fast".
  ASSERT_TRUE(client().send_all("{\"cmd\":\"slow\"}\n{\"cmd\":\"fast\"}\r\n\n{\"cmd\":\"fail\"}\n"));
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"slow\",\"ok\":true}\n");
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"fast\",\"ok\":true}\n");
  EXPECT_EQ(client().read_line(),
            "{\"error\":\"bad json: EOF while parsing a value at line 1 column 0\",\"ok\":false}\n");
  EXPECT_EQ(client().read_line(), "{\"error\":\"outer: inner\",\"ok\":false}\n");
  // Still open after bad lines and failed commands.
  ASSERT_TRUE(client().send_all("{\"cmd\":\"again\"}\n"));
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"again\",\"ok\":true}\n");
}

TEST_F(Connection, LastLineWithoutLineFeedIsAnsweredAtEndOfInput) {
  start();
  // "b" has no line feed, so the server holds it until shutdown_write gives end of input;
  // read_to_end then sees its answer followed by the close.
  ASSERT_TRUE(client().send_all("{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}"));
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"a\",\"ok\":true}\n");
  client().shutdown_write();
  EXPECT_EQ(client().read_to_end(), "{\"cmd\":\"b\",\"ok\":true}\n");
  EXPECT_TRUE(ending().ok());
}

TEST_F(Connection, ByteByByteRequestIsOneLine) {
  start();
  // One byte per send with 1 ms pauses makes the server build one line out of many reads.
  for (char c : std::string("{\"cmd\":\"split\"}\r\n")) {
    ASSERT_TRUE(client().send_all(std::string(1, c)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"split\",\"ok\":true}\n");
}

TEST_F(Connection, InvalidUtf8ClosesWithoutAnswer) {
  start();
  // "a" is answered; the invalid line gets no answer and "b" after it is never answered.
  ASSERT_TRUE(client().send_all("{\"cmd\":\"a\"}\n{\"cmd\":\"\xFF\"}\n{\"cmd\":\"b\"}\n"));
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"a\",\"ok\":true}\n");
  EXPECT_TRUE(client().closed_without_data());
  EXPECT_FALSE(ending().ok());
}

TEST_F(Connection, OverlongLineGetsOneAnswerThenTheConnectionCloses) {
  start();
  // The writer cannot finish: the server stops reading at the bound.
  std::thread writer([fd = client().fd()] {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) {
      // 64 chunks of 64 KiB make 4 MiB in all; once the server closes, send fails and the writer
      // returns, and MSG_NOSIGNAL makes that a return value instead of SIGPIPE.
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  EXPECT_EQ(client().read_line(), "{\"error\":\"request line too long\",\"ok\":false}\n");
  EXPECT_TRUE(client().closed_without_data());
  writer.join();
  Result<void> ended = ending();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "request line too long");
}

TEST_F(Connection, LineOfExactlyTheBoundIsAnswered) {
  start();
  // Two quotes around max_request_line - 2 x's give a valid JSON string of exactly
  // max_request_line bytes; it is not an object, so the command name is empty.
  std::string line = "\"" + std::string(max_request_line - 2, 'x') + "\"";
  // Sending runs on its own thread so the main thread can already wait for the answer.
  std::thread writer([&] { client().send_all(line + "\r\n"); });
  EXPECT_EQ(client().read_line(), "{\"cmd\":\"\",\"ok\":true}\n");
  writer.join();
}

TEST_F(Connection, CommandRunsToItsEndWhenThePeerLeaves) {
  std::atomic<bool> finished{false};
  // finished is set only after echo_slowly returns, so the check shows the handler ran to its end
  // although the peer had gone during its 50 ms wait.
  start([&](std::string_view cmd, const Json& request) -> asio::awaitable<Result<Json>> {
    auto result = co_await echo_slowly(cmd, request);
    finished = true;
    co_return result;
  });
  ASSERT_TRUE(client().send_all("{\"cmd\":\"slow\"}\n"));
  // Closing right after sending lets the server read the line and run the command, but its answer
  // then has nowhere to go.
  client().close();
  Result<void> ended = ending();
  EXPECT_TRUE(finished);
  // The answer could not be delivered; the task ended with that write error.
  EXPECT_FALSE(ended.ok());
}

}  // namespace
}  // namespace quorvel::rpc
