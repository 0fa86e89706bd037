/*
 * Runs the real daemon for tests. ControlServer starts the local control server with one account,
 * two nodes and an endpoint, reads its port back from the URL, and speaks raw HTTP/1.1 to it over
 * a loopback socket. Daemon builds the child's environment from defaults and then from the setup's
 * overrides and removals, and optionally starts the daemon through a shell that sets the open-file
 * limit first. Its destructor kills the daemon and removes the tunnel file and any leftover
 * temporary files beside it.
 */
#include "daemon.hpp"

#include "environment.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace quorvel::test {

using namespace std::chrono_literals;

// The pid differs between processes and the counter between calls, so two live daemons never share
// a name.
std::string unique_iface() {
  static std::atomic<int> counter{0};
  // At most 15 characters: "qd" + pid (up to 7 digits) + "n" + counter.
  return "qd" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
}

ControlServer::ControlServer()
    : server_(LocalControlServer::Options{.args = {"--user", "alice:s3cret", "--node", "n1:eu:h1.example", "--node",
                                                   "n2:us", "--endpoint", "198.51.100.7:51820"}}) {
  // port_ stays 0 when the URL lacks this prefix, as it does when the server did not start and the
  // URL is empty.
  const std::string prefix = "http://127.0.0.1:";
  if (server_.url().starts_with(prefix)) port_ = std::stoi(server_.url().substr(prefix.size()));
}

std::string ControlServer::call(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot reach the control server";
    return {};
  }
  LineClient connection(fd);
  // "Connection: close" makes the server end the connection after answering, which is what lets
  // read_to_end return.
  connection.send_all(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
  return connection.read_to_end();
}

void ControlServer::script_next(const std::string& json) {
  std::string answer = post("/_control/next", json);
  // Searching the raw answer for " 200 " checks the status line without parsing it.
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
}

// Members are built in declaration order, and dir is declared before the paths derived from it, as
// is iface before tunnel_config.
Daemon::Daemon(const ControlServer* server, DaemonSetup setup)
    : state_dir(dir / "state"),
      socket_path(dir / "run/quorveld.sock"),
      iface(unique_iface()),
      fake_log(dir / "fake.log"),
      tunnel_config("/etc/amnezia/amneziawg/" + iface + ".conf") {
  ProgramRun run;
  if (setup.open_file_limit > 0) {
    // The shell sets the limit, then becomes the daemon.
    std::string ulimit = setup.soft_limit_only ? "ulimit -S -n " : "ulimit -n ";
    // Inside sh -c, "$0" is the next argument, the daemon's path. exec replaces the shell, so the
    // tracked pid is the daemon's. A plain "ulimit -n" sets both the soft and the hard limit.
    run.argv = {"sh", "-c", ulimit + std::to_string(setup.open_file_limit) + " && exec \"$0\"", QUORVELD_PATH};
  } else {
    run.argv = {QUORVELD_PATH};
  }
  run.env = {{"PATH", path_with_fakes()},  {"STATE_DIR", state_dir},
             {"SOCKET_PATH", socket_path}, {"IFACE", iface},
             {"NO_COLOR", "1"},            {"QUORVEL_FAKE_LOG", fake_log}};
  if (server != nullptr) run.env.emplace_back("CONTROL_URL", server->url());
  // These inherited values are dropped. A CONTROL_URL given in run.env above still reaches the
  // child, because env pairs are appended after the filtering.
  run.unset_env = {"QUORVEL_LOG", "CONTROL_URL"};
  // An override replaces the default of the same name and is taken out of the names to unset.
  // socket_path and state_dir follow it, so connect() uses the daemon's real socket.
  for (auto& [name, value] : setup.env) {
    if (name == "SOCKET_PATH") socket_path = value;
    if (name == "STATE_DIR") state_dir = value;
    std::erase_if(run.env, [&](const auto& kv) { return kv.first == name; });
    std::erase_if(run.unset_env, [&](const auto& unset) { return unset == name; });
    run.env.emplace_back(name, value);
  }
  // An unset name also drops any default set above, so the child gets no value for it at all.
  for (auto& name : setup.unset_env) {
    std::erase_if(run.env, [&](const auto& kv) { return kv.first == name; });
    run.unset_env.push_back(name);
  }
  process_ = std::make_unique<ChildProcess>(run);
}

Daemon::~Daemon() {
  // stop returns at once when the daemon has already been reaped.
  process_->stop(SIGKILL);
  std::remove(tunnel_config.c_str());
  // A daemon killed while writing the file leaves its temporary file behind.
  std::error_code ignored;
  // The ignored error code keeps a missing directory from throwing during cleanup.
  auto dir = std::filesystem::path(tunnel_config).parent_path();
  auto prefix = std::filesystem::path(tunnel_config).filename().string() + ".tmp-";
  for (auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ignored);
  }
}

// Tries a connection every 10 ms. A zero time-out check notices a daemon that has exited and
// returns false right away instead of waiting out the deadline.
bool Daemon::wait_until_listening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connect().connected()) return true;
    if (process_->wait_for_exit(0ms)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Daemon::wait_for_exit(std::chrono::milliseconds timeout) { return process_->wait_for_exit(timeout); }

// An answer that never came reads as "".
std::string Daemon::request(const std::string& line) const {
  LineClient client = connect();
  return client.request(line).value_or("");
}

}  // namespace quorvel::test
