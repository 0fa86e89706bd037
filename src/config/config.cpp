#include "config/config.hpp"

#include "platform/utf8.hpp"

#include <cstdlib>

namespace quorvel {
namespace {

// The variable's value when it is set and valid UTF-8, else `fallback`. An
// empty value is a value; only an unset or non-UTF-8 one takes the fallback.
std::string text_variable_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_utf8(value)) return fallback;
  return value;
}

}  // namespace

Result<Config> Config::from_env() {
  const char* control_url = std::getenv("CONTROL_URL");
  if (control_url == nullptr) return Error("CONTROL_URL is not set");
  if (!is_utf8(control_url)) return Error("CONTROL_URL is not valid Unicode");

  Config config;
  config.control_url = control_url;
  config.state_dir = text_variable_or("STATE_DIR", "/var/lib/quorvel-client");
  config.iface = text_variable_or("IFACE", "quorvel0");
  config.socket_path = text_variable_or("SOCKET_PATH", "/run/quorvel/quorveld.sock");
  return config;
}

}  // namespace quorvel
