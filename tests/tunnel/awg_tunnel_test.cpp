// AwgTunnel against the recording fakes of "awg-quick": the exact file it
// writes, the runs it makes, and how it reports their outcome.
#include "tunnel/awg/awg_tunnel.hpp"

#include "platform/atomic_file.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"
#include "support/fake_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using test::read_fake_log;
using test::run_async;

// This is the device key passed to each up(), and expected_file writes it verbatim on the
// PrivateKey line.
const char* kPrivateKey = "cHThuiC9AB3jNVxmw1GkgHsuuy1nHNQhR0ZqCr3zAg4=";

ConnectConfig example_config() {
  return ConnectConfig{
      .server_public_key = "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLi4uLi4=",
      .endpoint = "203.0.113.7:51820",
      .tunnel_ip = "10.8.0.2",
      .allowed_ips = "0.0.0.0/0",
      .mode_profile = "gaming",
  };
}

// Builds the whole expected file, whose nine lines are two section headers, a blank line and six
// settings. Only the address, endpoint and allowed IPs vary; the peer key matches example_config
// and the keepalive is fixed at 25.
std::string expected_file(const std::string& address, const std::string& endpoint, const std::string& allowed) {
  return std::string("[Interface]\n") + "PrivateKey = " + kPrivateKey + "\n" + "Address = " + address + "\n" +
         "\n" + "[Peer]\n" + "PublicKey = c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLi4uLi4=\n" +
         "Endpoint = " + endpoint + "\n" + "AllowedIPs = " + allowed + "\n" + "PersistentKeepalive = 25\n";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The 07777 mask drops the file-type bits, so a regular file with mode 0600 compares equal to
// 0600.
mode_t permission_bits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A tunnel named quorvel0 whose configuration directory is inside a fresh
// temporary directory (not created yet), with the fakes first on PATH and
// their run log in the temporary directory.
class AwgTunnelTest : public ::testing::Test {
 protected:
  // temp is declared first, so it is built before the paths derived from it and destroyed last,
  // after the tunnel and the environment guards.
  test::TempDir temp;
  const std::string config_dir = temp / "etc/amnezia/amneziawg";
  const std::string config_path = config_dir + "/quorvel0.conf";
  const std::string log_path = temp / "runs.log";
  // Each ScopedEnv restores its variable when the test ends. The nullopt ones remove any inherited
  // knob, so the outer environment cannot change how the fakes behave.
  test::ScopedEnv path{"PATH", test::path_with_fakes()};
  test::ScopedEnv log{"QUORVEL_FAKE_LOG", log_path};
  test::ScopedEnv up_exit{"QUORVEL_FAKE_QUICK_UP_EXIT", std::nullopt};
  test::ScopedEnv down_exit{"QUORVEL_FAKE_QUICK_DOWN_EXIT", std::nullopt};
  test::ScopedEnv up_signal{"QUORVEL_FAKE_QUICK_UP_SIGNAL", std::nullopt};
  test::ScopedEnv userspace{"WG_QUICK_USERSPACE_IMPLEMENTATION", std::nullopt};
  // The tunnel is declared last, so PATH and the log variable are already set when it is built.
  AwgTunnel tunnel{"quorvel0", config_dir};

  Result<void> up(const ConnectConfig& config = example_config()) {
    // run_async waits for the asynchronous up and hands back its Result.
    return run_async(tunnel.up(kPrivateKey, config));
  }
  // Returns the runs recorded so far as "program args" strings; a log that does not exist yet
  // means no runs.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& run : read_fake_log(log_path)) out.push_back(run.command());
    return out;
  }
};

TEST_F(AwgTunnelTest, WritesTheNineLineFileAndRunsDownThenUpWithTheUserspaceImplementation) {
  auto result = up();
  ASSERT_TRUE(result.ok()) << result.error().render();

  EXPECT_EQ(test::read_text_file(config_path), expected_file("10.8.0.2/32", "203.0.113.7:51820", "0.0.0.0/0"));
  // The mode is owner read/write only, since the file holds the private key.
  EXPECT_EQ(permission_bits(config_path), 0600);

  auto runs = read_fake_log(log_path);
  // There are exactly two runs: down with the same file first, then up.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"awg-quick", "down", config_path}));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"awg-quick", "up", config_path}));
  for (const auto& run : runs) {
    EXPECT_EQ(run.userspace, "amneziawg-go") << run.command();
    // input stays nullopt unless a fake records a stdin field.
    EXPECT_FALSE(run.input.has_value()) << "the tools must not be fed the key on any stream";
  }
}

TEST_F(AwgTunnelTest, AnEmptyValueEndsItsLineAfterTheEqualsSign) {
  auto config = example_config();
  // The Endpoint line then ends directly after "= ".
  config.endpoint = "";
  ASSERT_TRUE(up(config).ok());
  EXPECT_EQ(test::read_text_file(config_path), expected_file("10.8.0.2/32", "", "0.0.0.0/0"));
}

TEST_F(AwgTunnelTest, AddsAHostPrefixOnlyToABareAddress) {
  struct Case {
    const char* tunnel_ip;
    const char* address_line;
  };
  // A bare IPv4 address gets /32 and a bare IPv6 address gets /128. An address that already
  // carries a prefix, even /32, is kept as given.
  const Case cases[] = {
      {"10.8.0.2", "Address = 10.8.0.2/32"},
      {"10.8.0.2/24", "Address = 10.8.0.2/24"},
      {"10.8.0.2/32", "Address = 10.8.0.2/32"},
      {"fd00::2", "Address = fd00::2/128"},
      {"fd00::2/64", "Address = fd00::2/64"},
  };
  for (const auto& c : cases) {
    auto config = example_config();
    config.tunnel_ip = c.tunnel_ip;
    ASSERT_TRUE(up(config).ok()) << c.tunnel_ip;
    std::string text = test::read_text_file(config_path);
    EXPECT_NE(text.find(std::string("\n") + c.address_line + "\n"), std::string::npos)
        << c.tunnel_ip << " gave:\n" << text;
  }
}

TEST_F(AwgTunnelTest, TightensAnExistingLooseFileToOwnerOnly) {
  ASSERT_TRUE(create_directories(config_dir).ok());
  test::write_text_file(config_path, "old content, readable by all\n");
  // The loose 0644 file exists before up, which shows that up changes the mode of an existing file
  // and does not only set it on creation.
  ASSERT_EQ(::chmod(config_path.c_str(), 0644), 0);

  ASSERT_TRUE(up().ok());
  EXPECT_EQ(permission_bits(config_path), 0600);
  EXPECT_EQ(test::read_text_file(config_path), expected_file("10.8.0.2/32", "203.0.113.7:51820", "0.0.0.0/0"));
}

TEST_F(AwgTunnelTest, RefusesALineBreakInAnyValueBeforeWritingOrRunning) {
  // A line break would let a value add settings of its own to the file.
  enum Field { private_key, tunnel_ip, server_public_key, endpoint, allowed_ips };
  for (Field field : {private_key, tunnel_ip, server_public_key, endpoint, allowed_ips}) {
    for (const char* bad : {"x\nPostUp = touch /tmp/owned", "x\rDNS = 1.1.1.1", "trailing\n"}) {
      std::string key = kPrivateKey;
      auto config = example_config();
      // The array order matches the enum, so field picks the one value that gets the bad text. The
      // key and config are rebuilt on each pass, so only one value is bad at a time.
      std::string* target[] = {&key, &config.tunnel_ip, &config.server_public_key, &config.endpoint,
                               &config.allowed_ips};
      *target[field] = bad;

      auto result = run_async(tunnel.up(key, config));
      ASSERT_FALSE(result.ok()) << "field " << field;
      EXPECT_EQ(result.error().render(), "tunnel value contains a line break");
      // Even the directory is absent, so the value check comes before any directory is created.
      EXPECT_FALSE(exists(config_dir)) << "nothing may be written, not even the directory";
      EXPECT_TRUE(commands().empty()) << "no tool may run";
    }
  }
}

TEST_F(AwgTunnelTest, AnUnsuccessfulUpRunFailsWithoutSayingWhy) {
  // The tool's own explanation goes to the daemon's standard error; the
  // error carries only the fixed message.
  struct Case {
    const char* variable;
    const char* value;
  };
  // Two nonzero exit codes and two signals all produce the same fixed message.
  for (const Case c : {Case{"QUORVEL_FAKE_QUICK_UP_EXIT", "1"}, Case{"QUORVEL_FAKE_QUICK_UP_EXIT", "3"},
                       Case{"QUORVEL_FAKE_QUICK_UP_SIGNAL", "TERM"}, Case{"QUORVEL_FAKE_QUICK_UP_SIGNAL", "KILL"}}) {
    // knob lives only for the loop body, so each case sets just its own variable.
    test::ScopedEnv knob(c.variable, c.value);
    auto result = up();
    ASSERT_FALSE(result.ok()) << c.variable << "=" << c.value;
    EXPECT_EQ(result.error().render(), "awg-quick up failed") << c.variable << "=" << c.value;
  }
  // Nothing is rolled back: the file stays for the next attempt.
  EXPECT_TRUE(exists(config_path));
}

TEST_F(AwgTunnelTest, AFailingDownDoesNotStopUpAndIsNeverReported) {
  test::ScopedEnv knob("QUORVEL_FAKE_QUICK_DOWN_EXIT", "1");
  ASSERT_TRUE(up().ok());
  EXPECT_TRUE(run_async(tunnel.down()).ok());
  // The failing exit code applies to both downs, the one inside up and the explicit down(), and
  // neither is reported.
  EXPECT_EQ(commands(), (std::vector<std::string>{"awg-quick down " + config_path, "awg-quick up " + config_path,
                                                  "awg-quick down " + config_path}));
}

TEST_F(AwgTunnelTest, ASecondUpRewritesTheFileAndRunsDownAndUpAgain) {
  ASSERT_TRUE(up().ok());
  auto config = example_config();
  config.tunnel_ip = "10.8.0.9";
  ASSERT_TRUE(up(config).ok());
  EXPECT_EQ(test::read_text_file(config_path), expected_file("10.8.0.9/32", "203.0.113.7:51820", "0.0.0.0/0"));
  const std::string down = "awg-quick down " + config_path, up_run = "awg-quick up " + config_path;
  // Each up repeats the down-then-up pair, and nothing else runs between them.
  EXPECT_EQ(commands(), (std::vector<std::string>{down, up_run, down, up_run}));
}

TEST_F(AwgTunnelTest, WithoutTheToolUpGivesTheSystemErrorAndDownSucceeds) {
  test::TempDir empty_bin;
  // PATH now holds only an empty directory, so awg-quick cannot be found. empty_bin is declared
  // before bare_path, so the directory outlives the override.
  test::ScopedEnv bare_path("PATH", empty_bin.path());

  auto result = up();
  ASSERT_FALSE(result.ok());
  // ENOENT is rendered in the form "message (os error N)".
  EXPECT_EQ(result.error().render(), "No such file or directory (os error 2)");
  EXPECT_TRUE(exists(config_path)) << "the file is written before the tool is looked for";

  // down still succeeds even though the tool cannot be started.
  EXPECT_TRUE(run_async(tunnel.down()).ok());
}

TEST(AwgTunnel, TheDaemonsFileIsNamedAfterTheInterfaceUnderEtc) {
  // The one-argument constructor puts the file in /etc/amnezia/amneziawg.
  EXPECT_EQ(AwgTunnel("quorvel0").config_path(), "/etc/amnezia/amneziawg/quorvel0.conf");
  EXPECT_EQ(AwgTunnel("wg-test").config_path(), "/etc/amnezia/amneziawg/wg-test.conf");
}

TEST_F(AwgTunnelTest, DownWithNothingUpAndNoFileSucceedsAndRunsTheToolOnThePath) {
  EXPECT_TRUE(run_async(tunnel.down()).ok());
  // down never creates the configuration file.
  EXPECT_FALSE(exists(config_path));
  auto runs = read_fake_log(log_path);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"awg-quick", "down", config_path}));
  EXPECT_EQ(runs[0].userspace, "amneziawg-go");
}

TEST_F(AwgTunnelTest, AFileThatCannotBeWrittenGivesTheSystemErrorAndRunsNothing) {
  // A regular file where the configuration directory should be.
  ASSERT_TRUE(create_directories(temp / "etc/amnezia").ok());
  test::write_text_file(config_dir, "not a directory");

  auto result = up();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().render(), "Not a directory (os error 20)");
  EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace quorvel
