// Faults of the machine under a real daemon: a full disk and a state
// directory that turns read-only (both on a small tmpfs of the test's own),
// and the daemon killed at random moments while it logs in and registers.
// Whatever happens, the state file parses and holds a token the control
// server issued, and the key file keeps the first key.
#include "reliability/reliability.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <thread>
#include <unistd.h>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const std::string kLogin = R"({"cmd":"login","username":"alice","password":"s3cret"})";
const std::string kConnect = R"({"cmd":"connect","node_id":"n1","mode":"gaming"})";

// Writes zeros to `path` until the file system is full; true when it filled.
bool fill_disk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[4096] = {};
  ssize_t n;
  while ((n = ::write(fd, block, sizeof block)) > 0) {
  }
  // The last partial page too.
  while ((n = ::write(fd, block, 1)) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// The token stored in the state file, when the file parses as a state.
std::optional<std::string> stored_token(const std::string& state_file) {
  auto bytes = file_bytes(state_file);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("token") || !(*parsed)["token"].is_string()) {
    return std::nullopt;
  }
  return (*parsed)["token"].get<std::string>();
}

// Temporary files named `prefix`* in `dir`: each must be 0600; they are
// removed so that the next round starts clean. Returns how many there were.
int check_and_remove_leftovers(const std::string& dir, const std::string& prefix) {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    ++count;
    EXPECT_EQ(file_mode(it->path().string()), 0600) << it->path();
    std::filesystem::remove(it->path(), error);
  }
  return count;
}

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why_not();
    daemon_ = std::make_unique<Daemon>(&server_, DaemonSetup{.env = {{"STATE_DIR", state_dir_}}});
    ASSERT_TRUE(daemon_->wait_until_listening()) << daemon_->process().err();
    ASSERT_EQ(daemon_->request(kLogin), "{\"ok\":true}\n");
    stored_ = file_bytes(state_file_).value_or("");
    key_ = file_bytes(state_dir_ + "/wg_private.key").value_or("");
    ASSERT_FALSE(stored_.empty());
    ASSERT_FALSE(key_.empty());
  }

  void TearDown() override {
    if (daemon_) EXPECT_TRUE(daemon_->running()) << daemon_->process().err();
  }

  // Login and a first connect (which must store a device identifier) fail
  // with `error`; nothing stored changes.
  void expect_refused_with(const std::string& error) {
    EXPECT_EQ(daemon_->request(kLogin), "{\"error\":\"" + error + "\",\"ok\":false}\n");
    EXPECT_EQ(daemon_->request(kConnect), "{\"error\":\"" + error + "\",\"ok\":false}\n");
    EXPECT_EQ(file_bytes(state_file_).value_or("<unreadable>"), stored_);
    EXPECT_EQ(file_bytes(state_dir_ + "/wg_private.key").value_or("<unreadable>"), key_);
  }

  // Once the disk is usable again, login and connect work.
  void expect_recovered() {
    EXPECT_EQ(daemon_->request(kLogin), "{\"ok\":true}\n");
    EXPECT_NE(daemon_->request(kConnect).find("\"connected\":true"), std::string::npos);
    auto token = stored_token(state_file_);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(server_accepts_token(server_, *token));
  }

  TempDir base_;
  std::string state_dir_ = base_ / "state";
  std::string state_file_ = state_dir_ + "/state.json";
  TmpfsMount disk_{state_dir_, 64 * 1024};
  ControlServer server_;
  std::unique_ptr<Daemon> daemon_;
  std::string stored_;
  std::string key_;
};

TEST_F(SmallDisk, FullDiskRefusesTheWriteAndKeepsThePreviousState) {
  ASSERT_TRUE(fill_disk(state_dir_ + "/filler"));
  expect_refused_with("No space left on device (os error 28)");
  ASSERT_EQ(::unlink((state_dir_ + "/filler").c_str()), 0);
  expect_recovered();
}

TEST_F(SmallDisk, ReadOnlyStateDirectoryRefusesTheWriteAndKeepsThePreviousState) {
  ASSERT_TRUE(disk_.set_read_only(true));
  expect_refused_with("Read-only file system (os error 30)");
  ASSERT_TRUE(disk_.set_read_only(false));
  expect_recovered();
}

// The daemon is killed at a random moment while a login and a first connect
// (registration, saving the device identifier, bringing the tunnel up) run;
// then it is started again on the same state directory.
TEST(KilledDaemon, StateAndKeyFilesSurviveSigkillAtRandomMoments) {
  constexpr int kRounds = 200;
  ControlServer server;
  TempDir base;
  const std::string state_dir = base / "state";
  const std::string state_file = state_dir + "/state.json";
  const std::string key_file = state_dir + "/wg_private.key";
  {
    Daemon first(&server, {.env = {{"STATE_DIR", state_dir}}});
    ASSERT_TRUE(first.wait_until_listening()) << first.process().err();
    ASSERT_EQ(first.request(kLogin), "{\"ok\":true}\n");
  }
  const std::string key = file_bytes(key_file).value_or("");
  ASSERT_FALSE(key.empty());

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // Login and first connect take a few milliseconds here (more under a
  // sanitizer): the kills fall before, between and after their writes.
  std::uniform_int_distribution<int> kill_after_us(0, under_sanitizer ? 30000 : 6000);
  int kills = 0, new_tokens = 0, registrations = 0, leftovers = 0;
  std::string previous_token = stored_token(state_file).value_or("");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    // Every connect of a round is a first one: the device is forgotten.
    write_text_file(state_file, R"({"token":")" + previous_token + R"(","device_id":null})");
    {
      // A key made now would differ from the stored one.
      Daemon daemon(&server, {.env = {{"STATE_DIR", state_dir},
                                      {"QUORVEL_FAKE_GENKEY_OUTPUT", "round" + std::to_string(round) + "key="}}});
      ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
      LineClient login = daemon.connect();
      LineClient connect = daemon.connect();
      ASSERT_TRUE(login.send_all(kLogin + "\n"));
      ASSERT_TRUE(connect.send_all(kConnect + "\n"));
      std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
      daemon.process().stop(SIGKILL);
      ++kills;
      // A write cut by the kill leaves its temporary file behind; it holds
      // the same secrets as the file it was to replace.
      leftovers += check_and_remove_leftovers(state_dir, "state.json.tmp-");
      leftovers += check_and_remove_leftovers("/etc/amnezia/amneziawg", daemon.iface + ".conf.tmp-");
    }
    auto token = stored_token(state_file);
    ASSERT_TRUE(token.has_value()) << "state file: " << file_bytes(state_file).value_or("<unreadable>");
    ASSERT_TRUE(server_accepts_token(server, *token)) << "a token the server never issued: " << *token;
    ASSERT_EQ(file_bytes(key_file).value_or("<unreadable>"), key) << "the key file changed";
    auto parsed = parse_json(file_bytes(state_file).value_or(""));
    if (parsed && (*parsed)["device_id"].is_string()) ++registrations;
    if (*token != previous_token) ++new_tokens;
    previous_token = *token;
  }
  std::cout << "[ figures  ] SIGKILL rounds: " << kills << ", killed after a new token was stored: " << new_tokens
            << ", after the device was stored: " << registrations
            << ", temporary files left by cut writes (all 0600): " << leftovers << ", seed " << seed << "\n";
  // The kill moments spread over the work: some rounds got this far, some not.
  EXPECT_GT(new_tokens, 0);
  EXPECT_LT(registrations, kRounds);
}

}  // namespace
}  // namespace quorvel::test
