/*
 * Checks answer_line, which turns one request line into one answer line, and the builders that
 * render answers. A line is parsed as JSON; a string "cmd" member names the command and anything
 * else gives the empty name. The handler's Json becomes the answer with "ok":true, and a parse
 * failure becomes "ok":false with the parser's message. Invalid UTF-8 gives no answer at all and
 * the handler never runs. Answers are compact, keys in byte order, ending in one line feed.
 */
#include "rpc/protocol.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvel::rpc {
namespace {


struct LineCase {
  const char* name;
  std::string line;
  // What a handler that answers {"cmd": cmd} makes of it.
  std::string answer;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RequestLines : public ::testing::TestWithParam<LineCase> {};

// Echoes the command name it was given, to show what the line was taken as.
asio::awaitable<Result<Json>> echo_command(std::string_view cmd, const Json&) {
  co_return Json{{"cmd", std::string(cmd)}};
}

TEST_P(RequestLines, AreAnsweredAsTheProtocolSays) {
  // run_async drives the coroutine; the optional is empty when the connection is to be closed
  // without an answer.
  auto answer = test::run_async(answer_line(echo_command, GetParam().line));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, GetParam().answer);
}

// nested(3) gives "[[[]]]", an array nesting depth of 3.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// White space around the line, a trailing CR included, is ignored; with a repeated "cmd" the last
// one wins; depth 127 parses and 128 is refused at column 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLines,
    ::testing::Values(
        LineCase{"status", R"({"cmd":"status"})", "{\"cmd\":\"status\",\"ok\":true}\n"},
        LineCase{"white_space_around", " \t{\"cmd\":\"status\"} \r", "{\"cmd\":\"status\",\"ok\":true}\n"},
        LineCase{"last_cmd_counts", R"({"cmd":"nodes","cmd":"status"})", "{\"cmd\":\"status\",\"ok\":true}\n"},
        LineCase{"no_cmd", R"({"id":7})", "{\"cmd\":\"\",\"ok\":true}\n"},
        LineCase{"numeric_cmd", R"({"cmd":1})", "{\"cmd\":\"\",\"ok\":true}\n"},
        LineCase{"array", R"(["status"])", "{\"cmd\":\"\",\"ok\":true}\n"},
        LineCase{"string", R"("status")", "{\"cmd\":\"\",\"ok\":true}\n"},
        LineCase{"nesting_127_accepted", nested(127), "{\"cmd\":\"\",\"ok\":true}\n"},
        LineCase{"empty_line", "",
                 "{\"error\":\"bad json: EOF while parsing a value at line 1 column 0\",\"ok\":false}\n"},
        LineCase{"trailing_characters", R"({"cmd":"status"}x)",
                 "{\"error\":\"bad json: trailing characters at line 1 column 17\",\"ok\":false}\n"},
        LineCase{"nesting_128_refused", nested(128),
                 "{\"error\":\"bad json: recursion limit exceeded at line 1 column 128\",\"ok\":false}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestLinesUtf8, InvalidUtf8ClosesWithoutAnAnswer) {
  bool ran = false;
  CommandHandler recording = [&](std::string_view, const Json&) -> asio::awaitable<Result<Json>> {
    ran = true;
    co_return Json::object();
  };
  // Both lines get no answer and ran stays false, so the UTF-8 check happens before the handler is
  // called.
  EXPECT_FALSE(test::run_async(answer_line(recording, "{\"cmd\":\"st\xFFtus\"}")).has_value());
  EXPECT_FALSE(test::run_async(answer_line(recording, "\xC0\xAF")).has_value());
  EXPECT_FALSE(ran);
}

TEST(RequestLines, HandlerSeesTheWholeRequest) {
  Json seen;
  CommandHandler recording = [&](std::string_view, const Json& request) -> asio::awaitable<Result<Json>> {
    seen = request;
    co_return Json::object();
  };
  auto answer = test::run_async(answer_line(recording, R"({"cmd":"login","username":"u","extra":[1]})"));
  // An empty object from the handler gives just "ok":true, and the handler saw every member of the
  // request, "cmd" and unknown ones included.
  EXPECT_EQ(answer, "{\"ok\":true}\n");
  EXPECT_EQ(seen, (Json{{"cmd", "login"}, {"username", "u"}, {"extra", {1}}}));
}

TEST(Answers, AreCompactWithKeysInByteOrder) {
  // Keys are given out of order; the answer sorts them, and "ok" lands among them by byte order.
  Json status = {{"tunnel_ip", nullptr}, {"connected", false}, {"node_id", nullptr}, {"mode", nullptr}};
  EXPECT_EQ(success_answer(Json{{"status", status}}),
            "{\"ok\":true,\"status\":{\"connected\":false,\"mode\":null,\"node_id\":null,\"tunnel_ip\":null}}\n");
  EXPECT_EQ(success_answer(Json{{"nodes", Json::array()}}), "{\"nodes\":[],\"ok\":true}\n");
  EXPECT_EQ(success_answer(Json::object()), "{\"ok\":true}\n");
}

TEST(Answers, ErrorCarriesTheWholeChainEscaped) {
  // Three levels of error render joined by ": ", the innermost being the system error text.
  Error chain("error sending request for url (http://x/login)",
              Error("Couldn't connect to server", Error::os(111)));
  EXPECT_EQ(outcome_answer(chain),
            "{\"error\":\"error sending request for url (http://x/login): Couldn't connect to server: "
            "Connection refused (os error 111)\",\"ok\":false}\n");
  // A quote, a backslash, a tab and a NUL byte each come out escaped in the JSON string.
  EXPECT_EQ(error_answer("quote \" backslash \\ tab \t nul " + std::string(1, '\0')),
            "{\"error\":\"quote \\\" backslash \\\\ tab \\t nul \\u0000\",\"ok\":false}\n");
}

}  // namespace
}  // namespace quorvel::rpc
