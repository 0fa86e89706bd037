// Faults of the control server, each met by login, nodes and connect of a
// real daemon: the command answers with its error, the state file keeps its
// exact bytes, the tunnel stays as it was, and the same command works again
// once the server behaves.
#include "reliability/reliability.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const std::string kLogin = R"({"cmd":"login","username":"alice","password":"s3cret"})";
const std::string kNodes = R"({"cmd":"nodes"})";
const std::string kConnect = R"({"cmd":"connect","node_id":"n1","mode":"gaming"})";
const std::string kDisconnected =
    R"({"ok":true,"status":{"connected":false,"mode":null,"node_id":null,"tunnel_ip":null}})"
    "\n";

struct Command {
  const char* name;
  const std::string* line;
  const char* refusal;  // what a status outside 2xx is reported as
};
const Command kCommands[] = {
    {"login", &kLogin, "login failed: "},
    {"nodes", &kNodes, "list_nodes failed: "},
    {"connect", &kConnect, "connect failed: "},
};

class ControlServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.wait_until_listening()) << daemon_.process().err();
    // Logged in, the device registered, the tunnel down: every command below
    // then makes exactly one call to the control server.
    ASSERT_EQ(daemon_.request(kLogin), "{\"ok\":true}\n");
    ASSERT_NE(daemon_.request(kConnect).find("\"connected\":true"), std::string::npos);
    ASSERT_EQ(daemon_.request(R"({"cmd":"disconnect"})"), kDisconnected);
    stored_ = file_bytes(state_file()).value_or("");
    ASSERT_NE(stored_.find("\"device_id\":\""), std::string::npos) << stored_;
  }

  std::string state_file() const { return daemon_.state_dir + "/state.json"; }

  // Injects the fault, runs `command` once and checks the error answer and
  // what is left behind; then the same command must succeed.
  void expect_fault(const Command& command, const std::function<void()>& inject, const std::string& error_part,
                    const std::function<void()>& heal = [] {}) {
    SCOPED_TRACE(command.name);
    inject();
    Json answer = answer_to(*command.line);
    EXPECT_EQ(answer.value("ok", true), false) << answer;
    EXPECT_NE(answer.value("error", std::string()).find(error_part), std::string::npos) << answer;
    EXPECT_EQ(file_bytes(state_file()).value_or("<unreadable>"), stored_) << "the state file changed";
    EXPECT_EQ(daemon_.request(R"({"cmd":"status"})"), kDisconnected) << "the tunnel state changed";
    heal();
    Json again = answer_to(*command.line);
    EXPECT_EQ(again.value("ok", false), true) << "after the fault: " << again;
    if (command.line == &kLogin) stored_ = file_bytes(state_file()).value_or("");  // a new token
    if (command.line == &kConnect) {
      ASSERT_EQ(daemon_.request(R"({"cmd":"disconnect"})"), kDisconnected);
    }
    ++faults_;
  }

  Json answer_to(const std::string& line) {
    LineClient client = daemon_.connect();
    // The daemon cuts a stalled call after QUORVEL_REQUEST_TIMEOUT.
    std::string text = client.request(line, 20s).value_or("");
    auto parsed = parse_json(text);
    if (!parsed) {
      ADD_FAILURE() << "no JSON answer to " << line << ": " << text;
      return Json::object();
    }
    return *parsed;
  }

  ~ControlServerFaults() override { std::cout << "[ figures  ] faults injected: " << faults_ << "\n"; }

  ControlServer server_;
  FaultyFront front_{server_.port()};
  Daemon daemon_{&server_,
                 {.env = {{"CONTROL_URL", front_.url()},
                          {"QUORVEL_REQUEST_TIMEOUT", "2"},
                          {"QUORVEL_CONNECT_TIMEOUT", "2"}}}};
  std::string stored_;
  int faults_ = 0;
};

TEST_F(ControlServerFaults, EveryClientAndServerErrorStatus) {
  const std::pair<int, const char*> statuses[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {499, "<unknown status code>"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      {599, "<unknown status code>"},
  };
  for (const Command& command : kCommands) {
    for (auto [status, phrase] : statuses) {
      SCOPED_TRACE(status);
      // A body that would be a good answer: the status alone must decide.
      expect_fault(
          command,
          [&, status = status] {
            server_.script_next(R"({"status":)" + std::to_string(status) + R"(,"json":{"token":"forged"}})");
          },
          command.refusal + std::to_string(status) + " " + phrase);
    }
  }
}

TEST_F(ControlServerFaults, BrokenAnswers) {
  for (const Command& command : kCommands) {
    expect_fault(
        command, [&] { server_.script_next(R"({"body":"<html>busy</html>"})"); },
        "error decoding response body");
    expect_fault(command, [&] { server_.script_next(R"({"body":""})"); }, "error decoding response body");
    // The head promises 100 bytes more than come; then the connection is reset.
    expect_fault(
        command, [&] { server_.script_next(R"({"close":true,"body":"{\"token\":\"half"})"); },
        "error sending request for url (" + front_.url());
  }
}

TEST_F(ControlServerFaults, UnreachableServer) {
  for (const Command& command : kCommands) {
    expect_fault(
        command, [&] { front_.refuse(); }, "error sending request for url (" + front_.url(),
        [&] { front_.relay(); });
  }
}

TEST_F(ControlServerFaults, StalledAnswersAreCutByTheTimeOut) {
  for (const Command& command : kCommands) {
    // No answer at all.
    expect_fault(command, [&] { server_.script_next(R"({"hang":true})"); }, "error sending request for url (");
    // An answer whose body never ends.
    expect_fault(command, [&] { front_.trickle_next(); }, "error sending request for url (");
  }
  EXPECT_EQ(front_.trickled(), 3);
}

}  // namespace
}  // namespace quorvel::test
