// A whole session with the most verbose log filter: the password, the token
// and the private key appear nowhere the daemon speaks (its output, its
// children's argument lists, its answers), and the files that hold them are
// readable by their owner only after every write.
#include "reliability/reliability.hpp"

#include "support/fake_log.hpp"

#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(Secrets, NeverLeaveTheDaemonOutsideTheirFiles) {
  ControlServer server;
  Daemon daemon(&server, {.env = {{"QUORVEL_LOG", "trace"}}});
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
  const std::string key_file = daemon.state_dir + "/wg_private.key";
  const std::string state_file = daemon.state_dir + "/state.json";

  // After each write, every file that exists by then is 0600.
  auto expect_private_files = [&](const std::vector<std::string>& files, const char* after) {
    for (const auto& file : files) EXPECT_EQ(file_mode(file), 0600) << file << " after " << after;
  };
  expect_private_files({key_file}, "start-up");

  const std::string password = "s3cret";
  std::string answers;
  auto ask = [&](const std::string& line) {
    std::string answer = daemon.request(line);
    EXPECT_FALSE(answer.empty()) << line;
    answers += answer;
    return answer;
  };
  EXPECT_EQ(ask(R"({"cmd":"login","username":"alice","password":")" + password + R"("})"), "{\"ok\":true}\n");
  expect_private_files({key_file, state_file}, "login");
  EXPECT_NE(ask(R"({"cmd":"nodes"})").find("\"nodes\":["), std::string::npos);
  EXPECT_NE(ask(R"({"cmd":"connect","node_id":"n1","mode":"gaming"})").find("\"connected\":true"),
            std::string::npos);
  expect_private_files({key_file, state_file, daemon.tunnel_config}, "connect");
  // A second connect rewrites the tunnel configuration over the old file.
  EXPECT_NE(ask(R"({"cmd":"connect","node_id":"n2","mode":"streaming"})").find("\"connected\":true"),
            std::string::npos);
  expect_private_files({key_file, state_file, daemon.tunnel_config}, "a second connect");
  ask(R"({"cmd":"status"})");
  EXPECT_NE(ask(R"({"cmd":"disconnect"})").find("\"connected\":false"), std::string::npos);
  // A failed login (wrong password) must not echo what was tried either.
  EXPECT_NE(ask(R"({"cmd":"login","username":"alice","password":"wrong-)" + password + R"("})").find("401"),
            std::string::npos);
  expect_private_files({key_file, state_file, daemon.tunnel_config}, "the whole session");

  const std::vector<std::string> tokens = presented_tokens(server);
  ASSERT_FALSE(tokens.empty()) << "the daemon never used its token";
  const std::string private_key = trimmed(file_bytes(key_file).value_or(""));
  ASSERT_FALSE(private_key.empty());
  // The private key did reach the tunnel configuration, its one place.
  EXPECT_NE(file_bytes(daemon.tunnel_config).value_or("").find(private_key), std::string::npos);

  std::string argument_lists;
  int children = 0;
  for (const FakeRun& run : read_fake_log(daemon.fake_log)) {
    ++children;
    for (const auto& argument : run.argv) argument_lists += argument + "\n";
  }
  EXPECT_GE(children, 5) << "genkey, pubkey and the awg-quick runs";
  const std::string output = daemon.process().out() + daemon.process().err();
  // The trace filter really was on: the HTTP client's diagnostics are there.
  EXPECT_GT(std::count(output.begin(), output.end(), '\n'), 5) << output;

  struct Place {
    const char* name;
    const std::string* text;
  };
  const Place places[] = {{"the daemon's output", &output},
                          {"the children's argument lists", &argument_lists},
                          {"the answers", &answers}};
  std::vector<std::pair<std::string, std::string>> secrets = {{"password", password},
                                                              {"private key", private_key}};
  for (const auto& token : tokens) secrets.emplace_back("token", token);
  int found = 0;
  for (const auto& [kind, secret] : secrets) {
    for (const Place& place : places) {
      const bool leaked = place.text->find(secret) != std::string::npos;
      found += leaked;
      EXPECT_FALSE(leaked) << "the " << kind << " appears in " << place.name;
    }
  }
  std::cout << "[ figures  ] secrets searched: " << secrets.size() << " in " << output.size()
            << " bytes of output, " << children << " child argument lists, " << answers.size()
            << " bytes of answers; found: " << found << "\n";
}

}  // namespace
}  // namespace quorvel::test
