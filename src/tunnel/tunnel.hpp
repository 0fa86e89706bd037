// The tunnel backend interface, and the record of what the tunnel is doing.
#pragma once

#include "model/model.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quorvel {

struct ConnState {
  bool connected = false;
  std::optional<std::string> node_id;
  std::optional<std::string> mode;
  std::optional<std::string> tunnel_ip;
};

// {"connected":...,"mode":...,"node_id":...,"tunnel_ip":...}, null for absent.
Json to_json(const ConnState& state);

class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;
  virtual asio::awaitable<Result<void>> up(const std::string& private_key, const ConnectConfig& config) = 0;
  virtual asio::awaitable<Result<void>> down() = 0;
};

}  // namespace quorvel
