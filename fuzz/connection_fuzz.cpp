// Fuzz target for the control socket's connection handler: the input is
// everything one client sends, the output is every answer line the handler
// writes back before the connection ends. The real connection task runs over
// a socket pair against a stand-in command handler that echoes the parsed
// request, so arbitrary values travel through the reader and the writer.
//
// Besides "no crash, no hang, no leak", it checks for every input:
//   - each answer is one line of compact JSON, valid UTF-8, an object with a
//     boolean "ok" that reads back;
//   - the number of answers is the number of lines up to the first line that
//     is not UTF-8 (which closes the connection unanswered);
//   - the line framer, fed the same bytes in fuzz-chosen pieces and with a
//     small length bound, cuts the same lines as a plain reference split and
//     reports an overlong line exactly where one is.
#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "rpc/connection.hpp"
#include "rpc/line_framer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace {

using quorvel::Json;
using quorvel::rpc::LineFramer;
using quorvel::rpc::Stream;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The lines a client sends, cut the simplest way: at each "\n", one "\r"
// before it dropped, a non-empty unterminated remainder as the last line.
std::vector<std::string_view> reference_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(bytes);
      break;
    }
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

// Stand-in for the command table: "fail" fails with a cause chain carrying
// the request's text; an object comes back as the result members (so the
// answer is no deeper than the request, which the reader accepted);
// anything else gets its command name back.
asio::awaitable<quorvel::Result<Json>> echo(std::string_view cmd, const Json& request) {
  if (cmd == "fail") co_return quorvel::Error("failed", quorvel::Error(quorvel::write_json(request)));
  if (request.is_object()) co_return request;
  co_return Json{{"cmd", std::string(cmd)}};
}

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> send_then_close(Stream& client, std::string_view bytes) {
  co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  asio::error_code ignored;
  client.shutdown(Stream::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(Stream& client, std::string& out) {
  char buffer[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
    out.append(buffer, n);
    if (ec) co_return;
  }
}

// Runs the connection task over a socket pair and returns what it answered.
std::string answers_for(std::string_view bytes) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  asio::io_context io;
  Stream client(io, asio::local::stream_protocol(), fds[0]);
  Stream server(io, asio::local::stream_protocol(), fds[1]);
  std::string answers;
  asio::co_spawn(io, quorvel::rpc::serve_connection(std::move(server), echo), asio::detached);
  asio::co_spawn(io, send_then_close(client, bytes), asio::detached);
  asio::co_spawn(io, receive_all(client, answers), asio::detached);
  io.run();
  return answers;
}

void check_answers(std::string_view bytes, std::string_view answers) {
  size_t expected = 0;
  for (std::string_view line : reference_lines(bytes)) {
    if (!quorvel::is_utf8(line)) break;
    ++expected;
  }
  size_t count = 0;
  while (!answers.empty()) {
    size_t end = answers.find('\n');
    check(end != std::string_view::npos, "answer ends with a line feed");
    std::string_view line = answers.substr(0, end);
    answers.remove_prefix(end + 1);
    ++count;
    check(quorvel::is_utf8(line), "answer is UTF-8");
    auto value = quorvel::parse_json(line);
    check(value.ok(), "answer is JSON");
    check(value->is_object(), "answer is an object");
    auto ok = value->find("ok");
    check(ok != value->end() && ok->is_boolean(), "answer has a boolean ok");
    check(quorvel::write_json(*value) == line, "answer is compact with sorted keys");
  }
  check(count == expected, "one answer per UTF-8 line, none after a line that is not");
}

// Feeds `bytes` to a framer with a small bound in pieces whose sizes come
// from `sizes`, and compares the lines with the reference split.
void check_framer(std::string_view bytes, std::string_view sizes) {
  constexpr size_t bound = 16;
  LineFramer framer(bound);
  std::vector<std::string> got;
  bool overflowed = false;
  size_t piece = 0;
  auto drain = [&](LineFramer::Next next) {
    for (;; next = framer.next()) {
      if (next.kind == LineFramer::Kind::too_long) overflowed = true;
      if (next.kind != LineFramer::Kind::line) return;
      got.emplace_back(next.text);
    }
  };
  std::string_view rest = bytes;
  while (!rest.empty() && !overflowed) {
    size_t size = sizes.empty() ? rest.size() : 1 + static_cast<uint8_t>(sizes[piece++ % sizes.size()]) % 40;
    size = std::min(size, rest.size());
    framer.append(rest.substr(0, size));
    rest.remove_prefix(size);
    drain(framer.next());
  }
  if (!overflowed) drain(framer.finish());

  std::vector<std::string_view> want = reference_lines(bytes);
  size_t fitting = 0;
  while (fitting < want.size() && want[fitting].size() <= bound) ++fitting;
  check(got.size() == fitting, "framer returns every line before an overlong one");
  for (size_t i = 0; i < fitting; ++i) check(got[i] == want[i], "framer line equals the reference line");
  check(overflowed == (fitting < want.size()), "framer reports an overlong line exactly when there is one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_answers(input, answers_for(input));
  // The first few bytes double as piece sizes for the framer.
  check_framer(input, input.substr(0, std::min<size_t>(8, input.size())));
  return 0;
}
