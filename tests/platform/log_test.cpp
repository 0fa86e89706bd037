// The logger: the exact line format, colour, the QUORVEL_LOG directives and
// the complaints about unusable values, and whole lines under concurrency.
#include "platform/log.hpp"
#include "platform/log_filter.hpp"
#include "support/captured_stream.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace quorvel::log {
namespace {

using ::testing::HasSubstr;

// 2026-01-31T08:15:02.123456Z
const Clock::time_point kWhen = Clock::time_point(std::chrono::seconds(1769847302)) +
                                std::chrono::microseconds(123456);

// Layout: timestamp with six fraction digits and Z, a space, the level right-aligned to five
// characters (so INFO and WARN gain a leading space), the target, ": ", the message and a newline.
TEST(LogFormat, PlainLinesHaveTheFixedLayout) {
  EXPECT_EQ(format_line(Level::info, "quorveld", "quorveld listening on /run/quorvel/quorveld.sock", kWhen, false),
            "2026-01-31T08:15:02.123456Z  INFO quorveld: quorveld listening on /run/quorvel/quorveld.sock\n");
  EXPECT_EQ(format_line(Level::trace, "t", "m", kWhen, false), "2026-01-31T08:15:02.123456Z TRACE t: m\n");
  EXPECT_EQ(format_line(Level::debug, "t", "m", kWhen, false), "2026-01-31T08:15:02.123456Z DEBUG t: m\n");
  EXPECT_EQ(format_line(Level::warn, "t", "m", kWhen, false), "2026-01-31T08:15:02.123456Z  WARN t: m\n");
  EXPECT_EQ(format_line(Level::error, "t", "m", kWhen, false), "2026-01-31T08:15:02.123456Z ERROR t: m\n");
}

// The fraction is cut, not rounded: 999,999,999 ns shows .999999 and stays in the same second.
TEST(LogFormat, FractionIsSixDigitsTruncated) {
  auto epoch = Clock::time_point(std::chrono::seconds(0));
  EXPECT_THAT(format_line(Level::info, "t", "m", epoch, false), ::testing::StartsWith("1970-01-01T00:00:00.000000Z"));
  EXPECT_THAT(format_line(Level::info, "t", "m", epoch + std::chrono::nanoseconds(999'999'999), false),
              ::testing::StartsWith("1970-01-01T00:00:00.999999Z"));
  EXPECT_THAT(format_line(Level::info, "t", "m", epoch + std::chrono::microseconds(7), false),
              ::testing::StartsWith("1970-01-01T00:00:00.000007Z"));
}

// Removes ANSI SGR sequences: ESC, '[', digits or semicolons, then 'm'.
std::string without_escapes(const std::string& line) {
  return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Stripping the escapes must give exactly the plain line, so colour adds only escape codes. The
// message comes after the last of them.
TEST(LogFormat, ColourStylesTimeLevelAndTargetOnly) {
  for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    std::string coloured = format_line(level, "quorveld", "plain message", kWhen, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(without_escapes(coloured), format_line(level, "quorveld", "plain message", kWhen, false));
    EXPECT_THAT(coloured, ::testing::EndsWith(": plain message\n")) << "the message is never styled";
  }
}

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

// Gives each parameter a readable form in failure output.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.directives << "\" " << static_cast<int>(c.level) << ' ' << c.target;
}

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

// The nearest matching target directive decides. A bare level covers every other target, and an
// empty filter means info. A target matches itself and names below it after "::", but not a longer
// name such as "quorveldx". Levels are case-insensitive, a repeated target takes its later level,
// and spaces and a trailing comma are tolerated.
TEST_P(LogFilter, DecidesByTheMostSpecificDirective) {
  auto filter = Filter::parse(GetParam().directives);
  ASSERT_TRUE(filter.ok()) << filter.error().render();
  EXPECT_EQ(filter->enabled(GetParam().level, GetParam().target), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilter,
    ::testing::Values(
        FilterCase{"", Level::info, "quorveld", true},  // no directive: info
        FilterCase{"", Level::debug, "quorveld", false},
        FilterCase{"warn", Level::info, "quorveld", false},
        FilterCase{"warn", Level::warn, "any", true},
        FilterCase{"TRACE", Level::trace, "any", true},
        FilterCase{"off", Level::error, "quorveld", false},
        FilterCase{"quorveld=debug", Level::debug, "quorveld", true},
        FilterCase{"quorveld=debug", Level::debug, "quorveld::rpc", true},   // below the target
        FilterCase{"quorveld=debug", Level::debug, "quorveldx", false},      // not below: other name
        FilterCase{"quorveld=debug", Level::debug, "curl", false},
        FilterCase{"quorveld::rpc=off", Level::error, "quorveld::rpc::conn", false},
        FilterCase{"quorveld::rpc=off", Level::error, "quorveld", true},
        FilterCase{"error,quorveld=trace,quorveld::rpc=warn", Level::info, "quorveld::rpc", false},
        FilterCase{"error,quorveld=trace,quorveld::rpc=warn", Level::info, "quorveld::engine", true},
        FilterCase{"error,quorveld=trace,quorveld::rpc=warn", Level::warn, "curl", false},
        FilterCase{"quorveld=trace,quorveld=error", Level::warn, "quorveld", false},  // later wins
        FilterCase{" warn , quorveld = debug ,", Level::debug, "quorveld", true}));

TEST(LogFilter, RejectsWhatIsNeitherALevelNorTargetEqualsLevel) {
  // Each of these strings must fail to parse.
  for (const char* bad : {"verbose", "quorveld", "quorveld=loud", "=info", "a=b=info", "info,,x=1"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
  }
}

// nullptr stands for an unset variable. Any non-empty NO_COLOR value, even "no", turns colour off,
// while an empty one leaves it on.
TEST(LogSettings, UnsetFilterIsInfoWithColourUnlessNoColorIsNonEmpty) {
  Settings unset = settings_from(nullptr, nullptr);
  EXPECT_EQ(unset.complaint, "");
  EXPECT_TRUE(unset.colour);
  EXPECT_TRUE(unset.filter.enabled(Level::info, "quorveld"));
  EXPECT_FALSE(unset.filter.enabled(Level::debug, "quorveld"));

  EXPECT_TRUE(settings_from(nullptr, "").colour) << "an empty NO_COLOR leaves colour on";
  EXPECT_FALSE(settings_from(nullptr, "1").colour);
  EXPECT_FALSE(settings_from(nullptr, "no").colour);
}

// Invalid UTF-8 falls back to the info default rather than off. The complaint names the variable
// and gives the byte index: the \xff is the sixth byte, index 5 from zero.
TEST(LogSettings, NonUtf8FilterComplainsAndKeepsInfo) {
  Settings settings = settings_from("debug\xff", nullptr);
  EXPECT_THAT(settings.complaint, HasSubstr("QUORVEL_LOG"));
  EXPECT_THAT(settings.complaint, HasSubstr("not valid Unicode"));
  EXPECT_THAT(settings.complaint, HasSubstr("invalid utf-8 sequence of 1 bytes from index 5"));
  EXPECT_EQ(settings.complaint.find('\n'), std::string::npos);
  EXPECT_TRUE(settings.filter.enabled(Level::info, "quorveld"));
  EXPECT_FALSE(settings.filter.enabled(Level::debug, "quorveld"));
}

// An unparseable filter disables logging entirely, even errors. The complaint quotes the value and
// the parse error.
TEST(LogSettings, UnparseableFilterComplainsWithValueAndErrorAndTurnsLoggingOff) {
  Settings settings = settings_from("info,quorveld=loud", nullptr);
  EXPECT_THAT(settings.complaint, HasSubstr("QUORVEL_LOG"));
  EXPECT_THAT(settings.complaint, HasSubstr("\"info,quorveld=loud\""));
  EXPECT_THAT(settings.complaint, HasSubstr("unknown level \"loud\""));
  EXPECT_FALSE(settings.filter.enabled(Level::error, "quorveld"));

  // A value with a line break still gives a single complaint line.
  Settings multi_line = settings_from("info\nverbose", nullptr);
  EXPECT_EQ(multi_line.complaint.find('\n'), std::string::npos);
  EXPECT_THAT(multi_line.complaint, HasSubstr("info\\x0averbose"));
}

// install() reads the environment and writes to the real standard streams.
TEST(LogInstall, WritesFilteredLinesToStandardOutputAndComplaintsToStandardError) {
  {
    // The ScopedEnv values last for this block only, and install() reads them when called. So each
    // block's install sees its own settings.
    test::ScopedEnv filter("QUORVEL_LOG", "warn,quorveld=info");
    test::ScopedEnv no_color("NO_COLOR", "1");
    test::CapturedStream out(STDOUT_FILENO);
    test::CapturedStream err(STDERR_FILENO);
    install();
    write(Level::info, "quorveld", "quorveld listening on /tmp/x.sock");
    write(Level::info, "curl", "hidden below warn");
    write(Level::debug, "quorveld", "hidden below info");
    EXPECT_TRUE(enabled(Level::warn, "curl"));
    EXPECT_FALSE(enabled(Level::info, "curl"));
    // A regex is used because the timestamp is the real current time. Only the info line for
    // quorveld passes the filter.
    EXPECT_TRUE(std::regex_match(out.text(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO "
                                                         "quorveld: quorveld listening on /tmp/x\\.sock\n")))
        << out.text();
    EXPECT_EQ(err.text(), "");
  }
  {
    // "chatty" does not parse: nothing reaches standard output even at error level, and standard
    // error gets exactly one complaint line. std::nullopt unsets NO_COLOR.
    test::ScopedEnv filter("QUORVEL_LOG", "chatty");
    test::ScopedEnv no_color("NO_COLOR", std::nullopt);
    test::CapturedStream out(STDOUT_FILENO);
    test::CapturedStream err(STDERR_FILENO);
    install();
    write(Level::error, "quorveld", "never shown");
    EXPECT_EQ(out.text(), "");
    std::string complaint = err.text();
    EXPECT_THAT(complaint, HasSubstr("QUORVEL_LOG"));
    EXPECT_THAT(complaint, HasSubstr("chatty"));
    EXPECT_EQ(std::count(complaint.begin(), complaint.end(), '\n'), 1);
  }
}

TEST(LogInstall, ConcurrentWritersNeverMixLines) {
  test::TempDir dir;
  // With O_APPEND, every write lands at the current end of the file.
  int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the settings and the descriptor directly, with colour off so the plain-line regex below
  // applies.
  install_with(Settings{Filter(Threshold::info), false, ""}, fd);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread repeats its own letter at its own length (200, 237, 274, 311 bytes), so a line
      // containing two writers' text would fail the match.
      std::string message(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) write(Level::warn, "quorveld::test", message);
    });
  }
  for (auto& w : writers) w.join();
  ::close(fd);

  std::istringstream lines(test::read_text_file(dir / "log"));
  std::string line;
  int count = 0;
  // The backreference requires the whole message to be a single letter repeated.
  const std::regex whole_line("\\S+Z  WARN quorveld::test: ([a-d])\\1*");
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole_line)) << line.substr(0, 80);
  }
  // 4 × 500 = 2000 lines means none was lost, split or joined.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace quorvel::log
