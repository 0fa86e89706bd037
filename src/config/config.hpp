// The daemon's four settings, read once from the environment at start-up.
#pragma once

#include "platform/error.hpp"

#include <string>

namespace quorvel {

struct Config {
  std::string control_url;  // CONTROL_URL, required
  std::string state_dir;    // STATE_DIR, default /var/lib/quorvel-client
  std::string iface;        // IFACE, default quorvel0
  std::string socket_path;  // SOCKET_PATH, default /run/quorvel/quorveld.sock

  // Fails only when CONTROL_URL is unset or not valid UTF-8; the message
  // names the variable and which of the two it was.
  static Result<Config> from_env();
};

}  // namespace quorvel
