// A daemon with few file descriptors, crowded by clients until it has none
// left: it stays up, a connection it already serves still gets an answer to
// every command (those needing a socket or a child fail with their error),
// and once the crowd leaves, new clients are served and commands work again.
#include "reliability/reliability.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const std::string kStatusAnswer =
    R"({"ok":true,"status":{"connected":false,"mode":null,"node_id":null,"tunnel_ip":null}})"
    "\n";

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

bool is_answer(const std::optional<std::string>& line) {
  if (!line) return false;
  auto parsed = parse_json(*line);
  return parsed && parsed->is_object() && (*parsed)["ok"].is_boolean();
}

TEST(Exhaustion, DaemonOutOfDescriptorsKeepsServingAndRecovers) {
  constexpr int kLimit = 64;
  ControlServer server;
  Daemon daemon(&server, {.open_file_limit = kLimit});
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
  const pid_t pid = daemon.process().pid();

  LineClient keeper = daemon.connect();
  ASSERT_EQ(keeper.request(R"({"cmd":"status"})"), kStatusAnswer);

  int crowd_size = 0;
  {
    std::vector<LineClient> crowd;
    // Clients keep coming until the daemon holds every descriptor it may;
    // the surplus waits in the listen backlog.
    for (int i = 0; i < 4 * kLimit && open_descriptors(pid) < static_cast<std::size_t>(kLimit); ++i) {
      crowd.push_back(daemon.connect());
      ASSERT_TRUE(crowd.back().connected());
      for (int wait = 0; wait < 20 && open_descriptors(pid) < static_cast<std::size_t>(kLimit) &&
                         i + 1 >= kLimit - 16;
           ++wait) {
        std::this_thread::sleep_for(5ms);
      }
    }
    for (int i = 0; i < 16; ++i) crowd.push_back(daemon.connect());
    crowd_size = static_cast<int>(crowd.size());
    std::this_thread::sleep_for(300ms);
    ASSERT_GE(open_descriptors(pid), static_cast<std::size_t>(kLimit)) << "the daemon never ran out";
    EXPECT_TRUE(daemon.running()) << daemon.process().err();

    // The connection it already serves is answered for every command, even
    // those that need a new socket (login) or a child process (connect).
    EXPECT_EQ(keeper.request(R"({"cmd":"status"})"), kStatusAnswer);
    for (const char* line : {R"({"cmd":"login","username":"alice","password":"s3cret"})",
                             R"({"cmd":"nodes"})", R"({"cmd":"connect","node_id":"n1"})",
                             R"({"cmd":"disconnect"})"}) {
      auto answer = keeper.request(line, 20s);
      EXPECT_TRUE(is_answer(answer)) << line << " got " << answer.value_or("nothing");
    }
    EXPECT_TRUE(daemon.running()) << daemon.process().err();
  }

  // The crowd has gone: new clients are served, and the commands work.
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    LineClient client = daemon.connect();
    answer = client.request(R"({"cmd":"status"})", 200ms).value_or("");
  }
  EXPECT_TRUE(answer == kStatusAnswer || answer.find("\"connected\":true") != std::string::npos) << answer;
  EXPECT_EQ(daemon.request(R"({"cmd":"login","username":"alice","password":"s3cret"})"), "{\"ok\":true}\n");
  EXPECT_NE(daemon.request(R"({"cmd":"connect","node_id":"n1"})").find("\"connected\":true"), std::string::npos);
  EXPECT_NE(daemon.request(R"({"cmd":"disconnect"})").find("\"connected\":false"), std::string::npos);
  EXPECT_TRUE(daemon.running()) << daemon.process().err();
  EXPECT_EQ(daemon.process().err().find("Error:"), std::string::npos) << daemon.process().err();
  std::cout << "[ figures  ] descriptor limit " << kLimit << ", clients crowding: " << crowd_size << "\n";
}

}  // namespace
}  // namespace quorvel::test
