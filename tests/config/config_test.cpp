// The four settings from the environment: defaults only for unset or
// non-UTF-8 values, values taken verbatim, CONTROL_URL required.
#include "config/config.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace quorvel {
namespace {

using Value = std::optional<std::string>;

// Sets all four variables for one test (nullopt: unset).
struct Environment {
  // One ScopedEnv per variable, held for as long as this struct lives: the rest of the test body,
  // or the enclosing block in the last test.
  std::vector<std::unique_ptr<test::ScopedEnv>> variables;
  Environment(Value control_url, Value state_dir, Value iface, Value socket_path) {
    variables.push_back(std::make_unique<test::ScopedEnv>("CONTROL_URL", control_url));
    variables.push_back(std::make_unique<test::ScopedEnv>("STATE_DIR", state_dir));
    variables.push_back(std::make_unique<test::ScopedEnv>("IFACE", iface));
    variables.push_back(std::make_unique<test::ScopedEnv>("SOCKET_PATH", socket_path));
  }
};

// CONTROL_URL is the only variable without a default; the other three fall back to the state
// directory, interface name and socket path checked below.
TEST(Config, OnlyControlUrlSetGivesTheDefaults) {
  Environment env("https://control.test", std::nullopt, std::nullopt, std::nullopt);
  auto config = Config::from_env();
  ASSERT_TRUE(config.ok()) << config.error().render();
  EXPECT_EQ(config->control_url, "https://control.test");
  EXPECT_EQ(config->state_dir, "/var/lib/quorvel-client");
  EXPECT_EQ(config->iface, "quorvel0");
  EXPECT_EQ(config->socket_path, "/run/quorvel/quorveld.sock");
}

// Nothing is trimmed, normalised or validated. Surrounding spaces, a doubled slash, an invalid
// interface name and a relative socket path all come through unchanged.
TEST(Config, ValuesAreTakenExactlyAsGiven) {
  Environment env(" https://control.test/ ", "relative//state/", "not a valid iface name!", "sock");
  auto config = Config::from_env();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->control_url, " https://control.test/ ");
  EXPECT_EQ(config->state_dir, "relative//state/");
  EXPECT_EQ(config->iface, "not a valid iface name!");
  EXPECT_EQ(config->socket_path, "sock");
}

// A variable that is set but empty counts as set. Even an empty CONTROL_URL passes, and no default
// replaces the other three.
TEST(Config, EmptyValuesAreValuesNotDefaults) {
  Environment env("", "", "", "");
  auto config = Config::from_env();
  ASSERT_TRUE(config.ok()) << config.error().render();
  EXPECT_EQ(config->control_url, "");
  EXPECT_EQ(config->state_dir, "");
  EXPECT_EQ(config->iface, "");
  EXPECT_EQ(config->socket_path, "");
}

// "\xff" is never valid UTF-8, "\xc3" is a truncated two-byte sequence, and "\xed\xa0\x80" encodes
// a surrogate. Each optional variable then gets its default, with no error.
TEST(Config, NonUtf8OptionalValuesFallBackSilently) {
  Environment env("http://x", "/state/\xff", "qv\xc3", "/run/\xed\xa0\x80.sock");
  auto config = Config::from_env();
  ASSERT_TRUE(config.ok()) << config.error().render();
  EXPECT_EQ(config->state_dir, "/var/lib/quorvel-client");
  EXPECT_EQ(config->iface, "quorvel0");
  EXPECT_EQ(config->socket_path, "/run/quorvel/quorveld.sock");
}

// Valid multi-byte UTF-8 is kept byte for byte, in the URL as well as in the paths and the
// interface name.
TEST(Config, NonAsciiUtf8IsKept) {
  Environment env("https://contr\u00f4le.test", "/srv/\u72b6\u6001", "qv\u00e9", std::nullopt);
  auto config = Config::from_env();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->control_url, "https://contr\u00f4le.test");
  EXPECT_EQ(config->state_dir, "/srv/\u72b6\u6001");
  EXPECT_EQ(config->iface, "qv\u00e9");
}

// An unset CONTROL_URL fails with the same message whether or not the others are set. A non-UTF-8
// one fails with a message of its own, unlike the optional variables, which fall back to their
// defaults.
TEST(Config, MissingOrNonUtf8ControlUrlIsAnErrorNamingIt) {
  {
    Environment env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto config = Config::from_env();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().render(), "CONTROL_URL is not set");
  }
  {
    Environment env(std::nullopt, "/state", "qv1", "/sock");
    auto config = Config::from_env();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().render(), "CONTROL_URL is not set");
  }
  {
    Environment env("https://bad\xfe.test", std::nullopt, std::nullopt, std::nullopt);
    auto config = Config::from_env();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().render(), "CONTROL_URL is not valid Unicode");
  }
}

}  // namespace
}  // namespace quorvel
