/*
 * Checks how LineFramer cuts a byte stream into request lines: a table of cases for line feeds,
 * carriage returns, chunk boundaries and end of input, then the bound on line length. Bytes go in
 * with append, and each call to next yields a line, nothing yet, or too_long. finish takes what is
 * left once input has ended. The frame helper turns that sequence into a list of strings, marking
 * an overflow as "<too long>" and stopping there, so each case compares one vector.
 */
#include "rpc/line_framer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::rpc {
namespace {

// Feeds `chunks` one after another, collecting every line; "<too long>" marks
// the bound being passed. `at_end` also takes the remainder at end of input.
std::vector<std::string> frame(const std::vector<std::string>& chunks, bool at_end = true,
                               std::size_t max_line = max_request_line) {
  LineFramer framer(max_line);
  std::vector<std::string> out;
  // Returns true only for a line, so the while loops keep pulling until the framer has nothing or
  // reports too_long.
  auto drain = [&](LineFramer::Next next) {
    if (next.kind == LineFramer::Kind::line) out.emplace_back(next.text);
    if (next.kind == LineFramer::Kind::too_long) out.emplace_back("<too long>");
    return next.kind == LineFramer::Kind::line;
  };
  for (const std::string& chunk : chunks) {
    framer.append(chunk);
    while (drain(framer.next())) {
    }
    // Feeding stops at the overflow, so later chunks such as "after" are never framed.
    if (!out.empty() && out.back() == "<too long>") return out;
  }
  // at_end false models a connection that is still open, so an unterminated tail is never taken.
  if (at_end) drain(framer.finish());
  return out;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  bool at_end;
  std::vector<std::string> lines;
};

// Makes gtest print the case name instead of the raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsLinesAsTheProtocolSays) {
  const FramingCase& c = GetParam();
  EXPECT_EQ(frame(c.chunks, c.at_end), c.lines);
}

// A CR counts as part of the ending only right before LF, even when split across chunks; any other
// CR, including one left at end of input, stays in the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"two_lines_in_one_chunk", {"a\nb\n"}, true, {"a", "b"}},
        FramingCase{"crlf_is_like_lf", {"a\r\nb\n"}, true, {"a", "b"}},
        FramingCase{"only_one_cr_dropped", {"a\r\r\n"}, true, {"a\r"}},
        FramingCase{"cr_alone_is_content", {"a\rb\n"}, true, {"a\rb"}},
        FramingCase{"empty_lines_are_lines", {"\n\r\n"}, true, {"", ""}},
        FramingCase{"line_split_across_chunks", {"{\"cmd\":", "\"status\"", "}\n"}, true, {"{\"cmd\":\"status\"}"}},
        FramingCase{"crlf_split_between_chunks", {"a\r", "\n"}, true, {"a"}},
        FramingCase{"unterminated_last_line_at_end", {"a\nb"}, true, {"a", "b"}},
        FramingCase{"unterminated_line_kept_while_open", {"a\nb"}, false, {"a"}},
        FramingCase{"unterminated_cr_is_kept", {"a\r"}, true, {"a\r"}},
        FramingCase{"nothing_left_is_no_line", {"a\n"}, true, {"a"}},
        FramingCase{"no_input_no_line", {}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingBound, LineOfExactlyTheBoundIsAccepted) {
  const std::string line(64, 'x');
  // The bound counts content only: 64 bytes pass with LF, with CRLF, or unterminated at end of
  // input.
  EXPECT_EQ(frame({line + "\n"}, true, 64), std::vector<std::string>{line});
  EXPECT_EQ(frame({line + "\r\n"}, true, 64), std::vector<std::string>{line});
  EXPECT_EQ(frame({line}, true, 64), std::vector<std::string>{line});
}

TEST(FramingBound, OneByteMoreIsTooLong) {
  const std::string line(65, 'x');
  // With 65 bytes the earlier "ok" is still delivered, then too_long ends framing.
  EXPECT_EQ(frame({"ok\n", line + "\n", "after\n"}, true, 64), (std::vector<std::string>{"ok", "<too long>"}));
  EXPECT_EQ(frame({line + "\r\n"}, true, 64), std::vector<std::string>{"<too long>"});
  EXPECT_EQ(frame({line}, true, 64), std::vector<std::string>{"<too long>"});
}

TEST(FramingBound, AnEndlessLineIsCutOffWithoutBeingHeld) {
  LineFramer framer;
  const std::string chunk(64 * 1024, 'x');
  std::size_t appended = 0;
  LineFramer::Kind kind = LineFramer::Kind::none;
  // Stops at too_long, or after 4 × max_request_line bytes so a framer that never reports cannot
  // loop forever.
  while (kind == LineFramer::Kind::none && appended < 4 * max_request_line) {
    framer.append(chunk);
    appended += chunk.size();
    // The buffer never exceeds the bound plus one byte plus one chunk, so excess is not kept while
    // the line grows.
    EXPECT_LE(framer.buffered(), max_request_line + 1 + chunk.size());
    kind = framer.next().kind;
  }
  EXPECT_EQ(kind, LineFramer::Kind::too_long);
  // The overflow is reported at most one chunk after the bound is passed.
  EXPECT_LE(appended, max_request_line + chunk.size() + 1);
  // Whatever arrives after the overflow is dropped, not kept.
  framer.append(chunk);
  // After overflow nothing is buffered and next keeps answering too_long.
  EXPECT_EQ(framer.buffered(), 0u);
  EXPECT_EQ(framer.next().kind, LineFramer::Kind::too_long);
}

TEST(FramingBound, ManyLinesBufferOnlyWhatIsUnanswered) {
  LineFramer framer;
  // Each round leaves half a line, then completes it; buffered returning to 0 in all 10000 rounds
  // shows taken lines are released.
  for (int i = 0; i < 10000; ++i) {
    framer.append("{\"cmd\":\"status\"}\n{\"cmd\":");
    ASSERT_EQ(framer.next().kind, LineFramer::Kind::line);
    ASSERT_EQ(framer.next().kind, LineFramer::Kind::none);
    framer.append("\"status\"}\n");
    ASSERT_EQ(framer.next().text, "{\"cmd\":\"status\"}");
    ASSERT_EQ(framer.next().kind, LineFramer::Kind::none);
    ASSERT_EQ(framer.buffered(), 0u);
  }
}

}  // namespace
}  // namespace quorvel::rpc
