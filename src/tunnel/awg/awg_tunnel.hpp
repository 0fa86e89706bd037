// The AmneziaWG tunnel backend. `up` writes the interface's configuration file
// "{config_dir}/{iface}.conf" (mode 0600, it holds the private key), takes down
// an interface of the same name left from an earlier connection, and runs
// "awg-quick" "up" on the file with the user-space implementation
// "amneziawg-go". `down` runs "awg-quick" "down" on the same file and never
// reports an error. The backend keeps no state between calls and takes no
// lock: the caller keeps overlapping calls apart.
#pragma once

#include "model/model.hpp"
#include "platform/error.hpp"
#include "tunnel/tunnel.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace quorvel {

inline constexpr const char* kAwgConfigDir = "/etc/amnezia/amneziawg";

class AwgTunnel final : public TunnelBackend {
 public:
  // `config_dir` is moved only by tests, which must not write under /etc.
  explicit AwgTunnel(std::string iface, std::string config_dir = kAwgConfigDir);

  asio::awaitable<Result<void>> up(const std::string& private_key, const ConnectConfig& config) override;
  asio::awaitable<Result<void>> down() override;

  // The configuration file's path, formed afresh on each call.
  std::string config_path() const;

 private:
  std::string iface_;
  std::string config_dir_;
};

// The nine-line configuration text for `config`. Fails, naming no value,
// when one of the five values contains a line feed or a carriage return:
// such a value would smuggle extra settings into the file.
Result<std::string> render_awg_config(const std::string& private_key, const ConnectConfig& config);

}  // namespace quorvel
