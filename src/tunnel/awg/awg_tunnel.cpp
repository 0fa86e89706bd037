#include "tunnel/awg/awg_tunnel.hpp"

#include "platform/atomic_file.hpp"
#include "platform/process.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace quorvel {
namespace {

bool has_line_break(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// A bare address is one host: /32, or /128 for IPv6. An address that already
// names its prefix length is taken as the server gave it; appending another
// one would make a line the tool rejects ("10.8.0.2/24/32").
std::string interface_address(const std::string& tunnel_ip) {
  if (tunnel_ip.find('/') != std::string::npos) return tunnel_ip;
  if (tunnel_ip.find(':') != std::string::npos) return tunnel_ip + "/128";
  return tunnel_ip + "/32";
}

std::string parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Command awg_quick(const char* verb, const std::string& path) {
  Command command;
  command.program = "awg-quick";
  command.args = {verb, path};
  command.env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "amneziawg-go"}};
  // Standard streams are inherited: the tool's messages go to the daemon's
  // own output, where an operator sees why a tunnel did not come up.
  return command;
}

}  // namespace

Result<std::string> render_awg_config(const std::string& private_key, const ConnectConfig& config) {
  for (const std::string* value : {&private_key, &config.tunnel_ip, &config.server_public_key,
                                   &config.endpoint, &config.allowed_ips}) {
    if (has_line_break(*value)) return Error("tunnel value contains a line break");
  }
  std::string text;
  text += "[Interface]\n";
  text += "PrivateKey = " + private_key + "\n";
  text += "Address = " + interface_address(config.tunnel_ip) + "\n";
  text += "\n";
  text += "[Peer]\n";
  text += "PublicKey = " + config.server_public_key + "\n";
  text += "Endpoint = " + config.endpoint + "\n";
  text += "AllowedIPs = " + config.allowed_ips + "\n";
  text += "PersistentKeepalive = 25\n";
  return text;
}

AwgTunnel::AwgTunnel(std::string iface, std::string config_dir)
    : iface_(std::move(iface)), config_dir_(std::move(config_dir)) {}

std::string AwgTunnel::config_path() const { return config_dir_ + "/" + iface_ + ".conf"; }

asio::awaitable<Result<void>> AwgTunnel::up(const std::string& private_key, const ConnectConfig& config) {
  // Checked before anything touches the disk or starts a process.
  auto text = render_awg_config(private_key, config);
  if (!text) co_return text.error();

  const std::string path = config_path();
  if (auto made = create_directories(parent_directory(path)); !made) co_return made.error();
  // Written whole under a temporary name and renamed: the mode is 0600 from
  // the first byte, also when an older file had looser bits.
  if (auto written = write_file_atomic(path, *text, 0600); !written) co_return written.error();

  // An interface of the same name from an earlier connection must go first;
  // whether there was one does not matter.
  (void)co_await down();

  auto finished = co_await run(awg_quick("up", path));
  if (!finished) co_return finished.error();
  if (!finished->success()) co_return Error("awg-quick up failed");
  co_return ok();
}

asio::awaitable<Result<void>> AwgTunnel::down() {
  // Taking down what is not up, or a missing tool, is not a failure here:
  // after this call no interface of ours is up either way.
  (void)co_await run(awg_quick("down", config_path()));
  co_return ok();
}

}  // namespace quorvel
