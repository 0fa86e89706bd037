// Many clients at once against a real daemon for a bounded time, sending
// valid, malformed, split, oversized and non-UTF-8 lines. The daemon answers
// every UTF-8 line in order, closes a connection only after a line that is
// not UTF-8 or one past the length bound, stays up, and its anonymous memory
// does not grow with the traffic.
#include "reliability/reliability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 32;
const auto kWarmUp = under_sanitizer ? 2s : 3s;
const auto kDuration = under_sanitizer ? 8s : 20s;
constexpr std::size_t kLineBound = 1 << 20;

const std::string kStatus = R"({"cmd":"status"})";
const std::string kStatusAnswer =
    R"({"ok":true,"status":{"connected":false,"mode":null,"node_id":null,"tunnel_ip":null}})"
    "\n";
const std::string kTooLongAnswer = "{\"error\":\"request line too long\",\"ok\":false}\n";

struct Figures {
  std::atomic<long> lines{0};          // UTF-8 lines sent
  std::atomic<long> answers{0};        // answer lines received
  std::atomic<long> connections{0};    // connections opened
  std::atomic<long> oversized{0};      // lines past the bound
  std::atomic<long> not_utf8{0};       // lines that are not UTF-8
  std::atomic<long> split_writes{0};   // lines sent in several pieces
  std::atomic<long> failures{0};       // broken expectations
};

// Pieces of valid UTF-8 text, none of them a line feed.
const char* const kPieces[] = {"{",     "}",     "[",      "]",      ":",  ",",   "\"",     "\\",   " ",
                               "\t",    "\r",    "cmd",    "status", "\"cmd\":", "nodes", "1e999", "-0", "null",
                               "true",  "é",     "€",      "😀",     "\\u0000",  "\\ud800", "\x01", "x",
                               "login", "STATUS", "{\"cmd\":\"nodes\"}"};
// Sequences that are not UTF-8: a bad continuation, a stray byte, an
// encoded surrogate, an overlong slash, a truncated character.
const char* const kNotUtf8[] = {"\xc3\x28", "\xff", "\xed\xa0\x80", "\xc0\xaf", "\xe2\x82"};

class Client {
 public:
  Client(const Daemon& daemon, Figures& figures, unsigned seed) : daemon_(daemon), figures_(figures), random_(seed) {}

  void run_until(std::chrono::steady_clock::time_point end) {
    reconnect();
    while (std::chrono::steady_clock::now() < end && figures_.failures == 0) {
      const int dice = pick(0, 999);
      if (dice < 3) {
        oversized_line();
      } else if (dice < 20) {
        not_utf8_line();
      } else if (dice < 60) {
        reconnect();
      } else {
        batch();
      }
    }
    // The connection in use still works at the end.
    expect_answers({kStatus + "\n"}, {kStatusAnswer});
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  void fail(const std::string& what) {
    if (figures_.failures++ == 0) ADD_FAILURE() << what;
  }

  void reconnect() {
    client_ = std::make_unique<LineClient>(daemon_.connect());
    ++figures_.connections;
    if (!client_->connected()) fail("cannot connect to the daemon");
  }

  std::string random_text() {
    std::string text;
    const int pieces = pick(0, 24);
    for (int i = 0; i < pieces; ++i) text += kPieces[pick(0, std::size(kPieces) - 1)];
    return text;
  }

  // One UTF-8 line with its ending, and the answer it must get ("" for any
  // well-formed answer).
  std::pair<std::string, std::string> random_line() {
    switch (pick(0, 6)) {
      case 0: return {kStatus + "\n", kStatusAnswer};
      case 1: return {kStatus + "\r\n", kStatusAnswer};
      case 2: return {"\n", "{\"error\":\"bad json: EOF while parsing a value at line 1 column 0\",\"ok\":false}\n"};
      case 3: return {std::string(128, '[') + std::string(128, ']') + "\n", ""};
      case 4: return {R"({"cmd":"nodes"})" "\n", "{\"error\":\"not logged in\",\"ok\":false}\n"};
      default: return {random_text() + "\n", ""};
    }
  }

  // Several lines, sent in one write or in pieces, answered in order.
  void batch() {
    std::vector<std::string> lines, answers;
    const int count = pick(1, 8);
    for (int i = 0; i < count; ++i) {
      auto [line, answer] = random_line();
      lines.push_back(line);
      answers.push_back(answer);
    }
    expect_answers(lines, answers);
  }

  void expect_answers(const std::vector<std::string>& lines, const std::vector<std::string>& answers) {
    std::string bytes;
    for (const auto& line : lines) bytes += line;
    const bool split = pick(0, 3) == 0;
    if (split) {
      ++figures_.split_writes;
      // Pieces of 1 to 7 bytes with pauses: lines cut anywhere, even
      // between "\r" and "\n".
      for (std::size_t at = 0; at < bytes.size();) {
        std::size_t size = std::min<std::size_t>(pick(1, 7), bytes.size() - at);
        if (!client_->send_all(std::string_view(bytes).substr(at, size))) return fail("send failed");
        at += size;
        if (pick(0, 3) == 0) std::this_thread::sleep_for(100us);
      }
    } else if (!client_->send_all(bytes)) {
      return fail("send failed");
    }
    figures_.lines += static_cast<long>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto answer = client_->read_line(20s);
      if (!answer) return fail("no answer to " + lines[i]);
      ++figures_.answers;
      if (!answers[i].empty()) {
        if (*answer != answers[i]) return fail("answer to " + lines[i] + " was " + *answer);
        continue;
      }
      auto parsed = parse_json(*answer);
      if (!parsed || !parsed->is_object() || !(*parsed)["ok"].is_boolean()) {
        return fail("malformed answer to " + lines[i] + ": " + *answer);
      }
    }
  }

  // Closed without an answer.
  void not_utf8_line() {
    ++figures_.not_utf8;
    std::string line = random_text() + kNotUtf8[pick(0, std::size(kNotUtf8) - 1)] + random_text() + "\n";
    client_->send_all(line);
    if (!client_->closed_without_data(20s)) fail("a line that is not UTF-8 was answered or left open");
    reconnect();
  }

  // One error answer, then closed; the rest of the line is never read.
  void oversized_line() {
    ++figures_.oversized;
    ++figures_.lines;
    std::string line(kLineBound + 2, 'a');
    client_->send_all(line);
    auto answer = client_->read_line(20s);
    if (answer == kTooLongAnswer) ++figures_.answers;
    if (answer != kTooLongAnswer) fail("an oversized line got " + answer.value_or("no answer"));
    if (!client_->closed_without_data(20s)) fail("the connection stayed open after an oversized line");
    reconnect();
  }

  const Daemon& daemon_;
  Figures& figures_;
  std::mt19937 random_;
  std::unique_ptr<LineClient> client_;
};

TEST(Soak, ManyClientsWithGoodAndBadLines) {
  ControlServer server;
  Daemon daemon(&server);
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.process().err();
  const pid_t pid = daemon.process().pid();
  const unsigned seed = std::random_device{}();

  Figures figures;
  auto run_clients = [&](std::chrono::steady_clock::duration length, unsigned round) {
    const auto end = std::chrono::steady_clock::now() + length;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] { Client(daemon, figures, seed + round * kConnections + i).run_until(end); });
    }
    for (auto& thread : threads) thread.join();
  };

  // The first round settles the allocator's arenas and the threads' buffers;
  // memory is measured from its end to the end of the second.
  run_clients(kWarmUp, 0);
  const long rss_start = rss_anon_kib(pid);
  run_clients(kDuration, 1);
  std::this_thread::sleep_for(200ms);
  const long rss_end = rss_anon_kib(pid);

  EXPECT_TRUE(daemon.running()) << daemon.process().err();
  EXPECT_EQ(figures.failures, 0) << "seed " << seed;
  EXPECT_EQ(figures.answers, figures.lines) << "seed " << seed;
  EXPECT_EQ(daemon.request(kStatus), kStatusAnswer);
  std::cout << "[ figures  ] connections: " << figures.connections << ", UTF-8 lines: " << figures.lines
            << ", answers: " << figures.answers << ", split writes: " << figures.split_writes
            << ", oversized lines: " << figures.oversized << ", lines not UTF-8: " << figures.not_utf8
            << ", RssAnon " << rss_start << " KiB -> " << rss_end << " KiB, seed " << seed << "\n";
  ASSERT_GT(rss_start, 0);
  // A leak of a few dozen bytes per line would pass this bound many times
  // over; the allocator's own caching stays well inside it. Under a
  // sanitizer freed memory sits in quarantine, so only the figure is shown.
  if (!under_sanitizer) EXPECT_LT(rss_end - rss_start, 32 * 1024) << "KiB of growth";
}

}  // namespace
}  // namespace quorvel::test
