// The key pair made by the working stand-ins in tools/awg (over WireGuard's
// `wg`): real Curve25519 keys, and the same public key at every start.
#include "keys/keys.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(KeyPairWithStandins, RealKeysThatSurviveARestart) {
  if (test::run_program({{"sh", "-c", "command -v wg"}}).exit_code != 0) {
    GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  }
  test::TempDir dir;
  test::ScopedEnv path("PATH", test::path_with_standins());

  auto first = test::run_async(load_or_create(dir / "state"));
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_EQ(first->private_key.size(), 44u);  // base64 of 32 bytes
  EXPECT_EQ(first->public_key.size(), 44u);
  EXPECT_NE(first->private_key, first->public_key);

  // The public key is the one WireGuard itself derives.
  auto derived = test::run_program({{"wg", "pubkey"}, {}, {}, first->private_key});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  EXPECT_EQ(derived.out, first->public_key + "\n");

  auto second = test::run_async(load_or_create(dir / "state"));
  ASSERT_TRUE(second.ok()) << second.error().render();
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);

  test::TempDir other;
  auto another_device = test::run_async(load_or_create(other / "state"));
  ASSERT_TRUE(another_device.ok());
  EXPECT_NE(another_device->private_key, first->private_key);
}

}  // namespace
}  // namespace quorvel
