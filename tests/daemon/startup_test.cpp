// Start-up of the real daemon: what it touches, what it prints, and how it
// treats the socket path.
#include "support/daemon.hpp"

#include "support/fake_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <regex>
#include <thread>
#include <vector>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const std::string status_request = R"({"cmd":"status"})";
const std::string disconnected =
    "{\"ok\":true,\"status\":{\"connected\":false,\"mode\":null,\"node_id\":null,\"tunnel_ip\":null}}\n";

// The part of the listening line after the timestamp; each start-up test expects it to close
// stdout.
std::string listening_line(const std::string& path) {
  return "  INFO quorveld: quorveld listening on " + path + "\n";
}

TEST(DaemonStartup, ListeningLineWithoutColour) {
  ControlServer server;
  Daemon daemon(&server);
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
  std::string out = daemon.process().out();
  // regex_match must cover all of stdout: a UTC timestamp with microseconds, two spaces, then the
  // plain text. Any colour escape or additional line would fail the match.
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quorveld: quorveld listening on )" +
                  daemon.socket_path + "\n$");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
  EXPECT_EQ(daemon.process().err(), "");
}

TEST(DaemonStartup, MissingControlUrlTouchesNothing) {
  // With no server given, CONTROL_URL is missing, so the daemon must stop during configuration.
  Daemon daemon(nullptr);
  ASSERT_TRUE(daemon.wait_for_exit());
  // A configuration error, told apart from run-time failures (1).
  EXPECT_EQ(daemon.process().exit_code(), 78);
  EXPECT_NE(daemon.process().err().find("CONTROL_URL"), std::string::npos) << daemon.process().err();
  EXPECT_EQ(daemon.process().out(), "");
  // Nothing may be created before the configuration is checked: no state directory, socket, socket
  // directory or tool run.
  EXPECT_FALSE(std::filesystem::exists(daemon.state_dir));
  EXPECT_FALSE(std::filesystem::exists(daemon.socket_path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(daemon.socket_path).parent_path()));
  EXPECT_TRUE(read_fake_log(daemon.fake_log).empty());
}

struct SocketPathCase {
  const char* name;
  // The socket path, relative to the test's directory, and what to put there.
  std::string relative_path;
  // nothing leaves the path empty, regular_file puts a file at the socket path, and file_as_parent
  // makes "file" a regular file so no directory can be created under it.
  enum { nothing, regular_file, file_as_parent } prepared;
  std::string error;  // "{path}" stands for the full socket path
};

void PrintTo(const SocketPathCase& c, std::ostream* os) { *os << c.name; }

class UnusableSocketPath : public ::testing::TestWithParam<SocketPathCase> {};

// Each case exits with 1, prints "Error: " plus the expected message on stderr, and has already
// printed the listening line.
TEST_P(UnusableSocketPath, FailsAfterTheListeningLine) {
  const SocketPathCase& c = GetParam();
  ControlServer server;
  TempDir place;
  std::string path = place / c.relative_path;
  if (c.prepared == SocketPathCase::regular_file) write_text_file(path, "precious");
  if (c.prepared == SocketPathCase::file_as_parent) write_text_file(place / "file", "");
  Daemon daemon(&server, {{{"SOCKET_PATH", path}}});
  ASSERT_TRUE(daemon.wait_for_exit());
  EXPECT_EQ(daemon.process().exit_code(), 1);
  // Replaces the "{path}" placeholder with the full socket path so that the expected message can
  // be compared exactly.
  std::string error = std::regex_replace(c.error, std::regex(R"(\{path\})"), path);
  EXPECT_EQ(daemon.process().err(), "Error: " + error + "\n");
  std::string out = daemon.process().out();
  EXPECT_TRUE(out.ends_with(listening_line(path))) << out;
  // A regular file at the socket path must not be removed or overwritten.
  if (c.prepared == SocketPathCase::regular_file) EXPECT_EQ(read_text_file(path), "precious");
}

// A name of 120 'p' characters inside the temporary directory is longer than a Unix socket address
// can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSocketPath,
    ::testing::Values(
        SocketPathCase{"directory_cannot_be_created", "file/sub/quorveld.sock", SocketPathCase::file_as_parent,
                       "Not a directory (os error 20)"},
        SocketPathCase{"regular_file_is_kept", "notes.txt", SocketPathCase::regular_file,
                       "{path} exists and is not a socket"},
        SocketPathCase{"path_too_long", std::string(120, 'p'), SocketPathCase::nothing,
                       "path must be shorter than SUN_LEN"}),
    [](const auto& info) { return std::string(info.param.name); });

// A live socket at the path makes the second daemon fail, and the first keeps answering on it.
TEST(DaemonStartup, SecondDaemonOnTheSamePathFailsAndTheFirstKeepsServing) {
  ControlServer server;
  Daemon first(&server);
  ASSERT_TRUE(first.wait_until_listening()) << first.process().err();
  Daemon second(&server, {{{"SOCKET_PATH", first.socket_path}, {"STATE_DIR", first.state_dir}}});
  ASSERT_TRUE(second.wait_for_exit());
  EXPECT_EQ(second.process().exit_code(), 1);
  EXPECT_EQ(second.process().err(), "Error: another quorveld is listening on " + first.socket_path + "\n");
  EXPECT_EQ(first.request(status_request), disconnected);
}

TEST(DaemonStartup, StaleSocketOfAKilledDaemonIsReplaced) {
  ControlServer server;
  Daemon first(&server);
  ASSERT_TRUE(first.wait_until_listening()) << first.process().err();
  // SIGKILL gives the daemon no chance to clean up, so its socket file remains and the next daemon
  // must replace it.
  first.process().stop(SIGKILL);
  ASSERT_TRUE(std::filesystem::is_socket(first.socket_path));
  Daemon second(&server, {{{"SOCKET_PATH", first.socket_path}, {"STATE_DIR", first.state_dir}}});
  ASSERT_TRUE(second.wait_until_listening()) << second.process().err();
  EXPECT_EQ(second.request(status_request), disconnected);
}

// "Max open files  SOFT  HARD  files" of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  // The row holds the soft limit, the hard limit and the unit. An empty pair comes back when the
  // row is not found, so both checks below then fail.
  std::string limits = read_text_file("/proc/" + std::to_string(pid) + "/limits");
  std::smatch match;
  if (!std::regex_search(limits, match, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) return {};
  return {match[1], match[2]};
}

TEST(DaemonStartup, RaisesTheSoftOpenFileLimitToTheHardOne) {
  ControlServer server;
  // Only the soft limit is lowered to 64, which leaves a higher hard limit for the daemon to raise
  // it to.
  Daemon daemon(&server, {.open_file_limit = 64, .soft_limit_only = true});
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
  auto [soft, hard] = open_file_limits(daemon.process().pid());
  EXPECT_NE(soft, "64");
  EXPECT_EQ(soft, hard);
}

TEST(DaemonStartup, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
  ControlServer server;
  // With a limit of 48, the 80 clients below exceed what the daemon can accept at once.
  Daemon daemon(&server, {.open_file_limit = 48});
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
  {
    // More clients than the daemon has descriptors for; the surplus waits
    // in the listen backlog.
    std::vector<LineClient> crowd;
    for (int i = 0; i < 80; ++i) {
      crowd.push_back(daemon.connect());
      ASSERT_TRUE(crowd.back().connected()) << i;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(daemon.running()) << daemon.process().err();
    // Every descriptor the daemon may have is in use.
    std::size_t open_files = 0;
    // Each entry in /proc/<pid>/fd is one open descriptor of the daemon.
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.process().pid()) + "/fd")) {
      (void)entry;
      ++open_files;
    }
    EXPECT_GE(open_files, 48u);
  }
  // Once they are gone, clients are served again.
  std::string answer;
  // Freed descriptors may take a while to be reused, so each attempt gets 200 ms. A timeout leaves
  // answer empty and the loop tries again, up to 100 times.
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    LineClient client = daemon.connect();
    answer = client.request(status_request, 200ms).value_or("");
  }
  EXPECT_EQ(answer, disconnected);
  EXPECT_TRUE(daemon.running()) << daemon.process().err();
}

}  // namespace
}  // namespace quorvel::test
