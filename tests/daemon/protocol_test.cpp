// The real daemon driven over its socket: the exact bytes of every answer,
// framing, malformed lines, and the connections it closes.
#include "support/daemon.hpp"

#include "support/fake_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// The answer to status while no tunnel is up. Object keys appear in alphabetical order ("error"
// before "ok", "ok" before "status"), absent values are null, and every answer ends with a single
// "\n".
const std::string disconnected =
    "{\"ok\":true,\"status\":{\"connected\":false,\"mode\":null,\"node_id\":null,\"tunnel_ip\":null}}\n";

class DaemonProtocol : public ::testing::Test {
 protected:
  // Each test gets a fresh control server and daemon; a daemon that never listens fails the test
  // and shows its stderr.
  void SetUp() override { ASSERT_TRUE(daemon_.wait_until_listening()) << daemon_.process().err(); }

  void log_in() { ASSERT_EQ(daemon_.request(R"({"cmd":"login","username":"alice","password":"s3cret"})"), "{\"ok\":true}\n"); }

  // Members are built in declaration order, so the server exists before daemon_ is given its
  // address and is destroyed after it.
  ControlServer server_;
  Daemon daemon_{&server_};
};

TEST_F(DaemonProtocol, EveryCommandAnswersWithItsExactBytes) {
  EXPECT_EQ(daemon_.request(R"({"cmd":"status"})"), disconnected);
  // Before a login, nodes and connect are refused; a failed login carries the server's status
  // text.
  EXPECT_EQ(daemon_.request(R"({"cmd":"nodes"})"), "{\"error\":\"not logged in\",\"ok\":false}\n");
  EXPECT_EQ(daemon_.request(R"({"cmd":"connect","node_id":"n1"})"), "{\"error\":\"not logged in\",\"ok\":false}\n");
  EXPECT_EQ(daemon_.request(R"({"cmd":"login","username":"alice","password":"wrong"})"),
            "{\"error\":\"login failed: 401 Unauthorized\",\"ok\":false}\n");
  log_in();
  // A node without an endpoint host gets an explicit null rather than a missing key.
  EXPECT_EQ(daemon_.request(R"({"cmd":"nodes"})"),
            "{\"nodes\":[{\"endpoint_host\":\"h1.example\",\"id\":\"n1\",\"region\":\"eu\"},"
            "{\"endpoint_host\":null,\"id\":\"n2\",\"region\":\"us\"}],\"ok\":true}\n");
  const std::string connected =
      "{\"ok\":true,\"status\":{\"connected\":true,\"mode\":\"gaming\",\"node_id\":\"n1\","
      "\"tunnel_ip\":\"10.66.0.2\"}}\n";
  EXPECT_EQ(daemon_.request(R"({"cmd":"connect","node_id":"n1"})"), connected);
  EXPECT_EQ(daemon_.request(R"({"cmd":"status"})"), connected);
  EXPECT_EQ(daemon_.request(R"({"cmd":"disconnect"})"), disconnected);
  EXPECT_EQ(daemon_.request(R"({"cmd":"status"})"), disconnected);

  std::vector<std::string> runs;
  // The fake tools' log must show key generation, then the connect running down before up on the
  // same config file, then one down for the disconnect.
  for (const FakeRun& run : read_fake_log(daemon_.fake_log)) runs.push_back(run.command());
  const std::string config = daemon_.tunnel_config;
  EXPECT_EQ(runs, (std::vector<std::string>{"awg genkey", "awg pubkey", "awg-quick down " + config,
                                            "awg-quick up " + config, "awg-quick down " + config}));
}

TEST_F(DaemonProtocol, FramingOnOneConnection) {
  LineClient client = daemon_.connect();
  // Two requests in one write, the second ended by "\r\n".
  ASSERT_TRUE(client.send_all("{\"cmd\":\"status\"}\n{\"cmd\":\"nodes\"}\r\n"));
  EXPECT_EQ(client.read_line(), disconnected);
  EXPECT_EQ(client.read_line(), "{\"error\":\"not logged in\",\"ok\":false}\n");
  // An empty line is a bad request, and the connection stays usable.
  EXPECT_EQ(client.request(""),
            "{\"error\":\"bad json: EOF while parsing a value at line 1 column 0\",\"ok\":false}\n");
  EXPECT_EQ(client.request(R"({"cmd":"status"})"), disconnected);
  // A last line without "\n" is answered when the client stops sending.
  ASSERT_TRUE(client.send_all(R"({"cmd":"status"})"));
  // Half-closing the write side gives the daemon end-of-file, so it answers the unterminated line;
  // read_to_end then collects everything up to the daemon's close.
  client.shutdown_write();
  EXPECT_EQ(client.read_to_end(), disconnected);
}

// One malformed or unusual line and the exact answer to it; name also becomes the test's suffix.
struct BadLine {
  const char* name;
  std::string line;
  std::string answer;
};

// Makes gtest print only the case name instead of the struct's bytes.
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class DaemonLines : public DaemonProtocol, public ::testing::WithParamInterface<BadLine> {};

TEST_P(DaemonLines, AreAnsweredAndTheConnectionStaysOpen) {
  LineClient client = daemon_.connect();
  // The follow-up status request on the same connection shows that it stayed open.
  EXPECT_EQ(client.request(GetParam().line), GetParam().answer);
  EXPECT_EQ(client.request(R"({"cmd":"status"})"), disconnected);
}

// nested(3) gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// cmd must be a string matching exactly; when it is missing, not a string, or the line is not an
// object, the name in the error is empty. The enclosing object counts as one level, so nested(126)
// gives 127 levels and is accepted, while nested(127) gives 128 and fails. Column 147 is the 20
// characters of {"cmd":"status","x": plus 127 '['. In the last case the first object is 16
// characters, a space follows, and the second '{' is column 18.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonLines,
    ::testing::Values(
        BadLine{"upper_case", R"({"cmd":"STATUS"})", "{\"error\":\"unknown cmd: STATUS\",\"ok\":false}\n"},
        BadLine{"missing_cmd", R"({"node_id":"n1"})", "{\"error\":\"unknown cmd: \",\"ok\":false}\n"},
        BadLine{"numeric_cmd", R"({"cmd":7})", "{\"error\":\"unknown cmd: \",\"ok\":false}\n"},
        BadLine{"array", R"(["status"])", "{\"error\":\"unknown cmd: \",\"ok\":false}\n"},
        BadLine{"string", R"("status")", "{\"error\":\"unknown cmd: \",\"ok\":false}\n"},
        BadLine{"extra_members_ignored", R"({"cmd":"status","id":42})", disconnected},
        BadLine{"nesting_127", "{\"cmd\":\"status\",\"x\":" + nested(126) + "}", disconnected},
        BadLine{"nesting_128", "{\"cmd\":\"status\",\"x\":" + nested(127) + "}",
                "{\"error\":\"bad json: recursion limit exceeded at line 1 column 147\",\"ok\":false}\n"},
        BadLine{"trailing_characters", R"({"cmd":"status"} {"cmd":"status"})",
                "{\"error\":\"bad json: trailing characters at line 1 column 18\",\"ok\":false}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second line holds an invalid UTF-8 sequence. The first line is answered, the connection is
// then closed without answering the bad line or the third one, and a connection opened earlier
// still works.
TEST_F(DaemonProtocol, InvalidUtf8ClosesOnlyThatConnection) {
  LineClient other = daemon_.connect();
  LineClient client = daemon_.connect();
  ASSERT_TRUE(client.send_all("{\"cmd\":\"status\"}\n{\"cmd\":\"st\xC3(tus\"}\n{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(client.read_line(), disconnected);
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_EQ(other.request(R"({"cmd":"status"})"), disconnected);
}

TEST_F(DaemonProtocol, OverlongLineIsRefusedWithoutReadingTheRest) {
  LineClient client = daemon_.connect();
  // 64 MiB without any newline.
  const std::size_t offered = 64u << 20;
  std::size_t sent = 0;
  // Writing happens on its own thread so the test can read the refusal while sends are still
  // going. MSG_NOSIGNAL turns a closed socket into an error instead of SIGPIPE, and n <= 0 ends
  // the writer.
  std::thread writer([&] {
    std::string chunk(256 * 1024, ' ');
    while (sent < offered) {
      ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(client.read_line(), "{\"error\":\"request line too long\",\"ok\":false}\n");
  EXPECT_TRUE(client.closed_without_data());
  writer.join();
  // The daemon stopped reading near the bound instead of taking all 64 MiB.
  EXPECT_LT(sent, offered);
  // A fresh connection is still served after the refused one.
  EXPECT_EQ(daemon_.request(R"({"cmd":"status"})"), disconnected);
}

// A connect whose client hangs up while the daemon waits on the control server still completes and
// becomes the daemon's state.
TEST_F(DaemonProtocol, ConnectFinishesWhenItsClientLeaves) {
  log_in();
  // Registers the device, so that the next call to the control server is
  // the connect call itself.
  ASSERT_NE(daemon_.request(R"({"cmd":"connect","node_id":"n1"})").find("\"connected\":true"), std::string::npos);
  EXPECT_EQ(daemon_.request(R"({"cmd":"disconnect"})"), disconnected);
  // The control server takes a while to grant the next connection.
  server_.script_next(
      R"({"delay":0.5,"json":{"server_public_key":"c2VydmVy","endpoint":"198.51.100.7:51820",)"
      R"("tunnel_ip":"10.66.0.77","allowed_ips":"0.0.0.0/0","mode_profile":"slow"}})");
  {
    // Leaving the block closes this connection after 100 ms, well before the delayed answer
    // arrives.
    LineClient leaving = daemon_.connect();
    ASSERT_TRUE(leaving.send_all("{\"cmd\":\"connect\",\"node_id\":\"n2\"}\n"));
    std::this_thread::sleep_for(100ms);  // the daemon is now waiting on the control server
  }
  std::string status;
  // Polls up to 200 times at 25 ms intervals, about 5 s, until status is no longer disconnected.
  for (int i = 0; i < 200; ++i) {
    status = daemon_.request(R"({"cmd":"status"})");
    if (status != disconnected) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status,
            "{\"ok\":true,\"status\":{\"connected\":true,\"mode\":\"slow\",\"node_id\":\"n2\","
            "\"tunnel_ip\":\"10.66.0.77\"}}\n");
  // The abandoned client must not have brought the daemon down.
  EXPECT_TRUE(daemon_.running());
}

}  // namespace
}  // namespace quorvel::test
