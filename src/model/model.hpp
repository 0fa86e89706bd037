// The records the control server returns.
#pragma once

#include "platform/error.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct NodeInfo {
  std::string id;
  std::string region;
  std::optional<std::string> endpoint_host;
};

struct ConnectConfig {
  std::string server_public_key;
  std::string endpoint;
  std::string tunnel_ip;
  std::string allowed_ips;
  std::string mode_profile;
};

// Decoding: an object with the keys in any order (unknown keys ignored), or
// an array of the fields in order. Errors read like the JSON reader's:
// "missing field `region` at line 1 column 11".
Result<std::vector<NodeInfo>> decode_nodes(std::string_view text);
Result<ConnectConfig> decode_connect_config(std::string_view text);

// {"endpoint_host":...,"id":...,"region":...}, null for no endpoint host.
Json to_json(const NodeInfo& node);

}  // namespace quorvel
