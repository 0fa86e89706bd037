// The client state store: the login token and the device identifier, kept in
// "{state_dir}/state.json".
#pragma once

#include "platform/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct ClientState {
  std::optional<std::string> token;
  std::optional<std::string> device_id;
};

// Never fails: a missing, unreadable or malformed file reads as the default.
ClientState load(const std::string& state_dir);
// Writes the file atomically with mode 0600, creating the directory first.
Result<void> save(const std::string& state_dir, const ClientState& state);

// {"token":...,"device_id":...}, compact, in field order.
std::string encode_client_state(const ClientState& state);
Result<ClientState> decode_client_state(std::string_view text);

}  // namespace quorvel
