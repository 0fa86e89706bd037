#include "platform/http.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvel {
namespace {

// Seconds as text ("10", "0.5") to milliseconds; nullopt unless a positive,
// finite number with nothing after it.
std::optional<std::chrono::milliseconds> seconds_from_text(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  // Anything below a millisecond would mean "no limit" to libcurl.
  double ms = std::max(1.0, std::round(seconds * 1000.0));
  if (ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace

HttpSettings HttpSettings::from_environment() {
  HttpSettings settings;
  if (auto v = seconds_from_text(std::getenv("QUORVEL_CONNECT_TIMEOUT"))) settings.connect_timeout = *v;
  if (auto v = seconds_from_text(std::getenv("QUORVEL_REQUEST_TIMEOUT"))) settings.request_timeout = *v;
  return settings;
}

}  // namespace quorvel
