// The pieces of the logger (log.hpp) that tests reach directly: the filter
// directives, the settings taken from the environment, the line format.
#pragma once

#include "platform/error.hpp"
#include "platform/log.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::log {

// The lowest level let through; `off` lets nothing through.
enum class Threshold { trace, debug, info, warn, error, off };

// Parsed QUORVEL_LOG: a default threshold, and thresholds for targets and
// the targets below them ("quorveld::rpc" is below "quorveld").
class Filter {
 public:
  explicit Filter(Threshold default_threshold = Threshold::info) : default_(default_threshold) {}

  // Comma-separated directives, each "LEVEL" (the default) or
  // "TARGET=LEVEL"; levels are trace, debug, info, warn, error, off in any
  // letter case. Blanks around directives and empty directives are ignored;
  // a later directive for the same target wins.
  static Result<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct TargetThreshold {
    std::string target;
    Threshold threshold;
  };
  Threshold default_;
  std::vector<TargetThreshold> targets_;
};

struct Settings {
  Filter filter;
  bool colour = true;
  // A one-line complaint about the filter variable for standard error, or
  // empty when there is nothing to complain about.
  std::string complaint;
};

// The settings for the values of QUORVEL_LOG and NO_COLOR (nullptr: unset).
Settings settings_from(const char* filter_variable, const char* no_color_variable);

using Clock = std::chrono::system_clock;

// One line, ending in a line feed:
//   2026-01-31T08:15:02.123456Z  INFO quorveld: message
std::string format_line(Level level, std::string_view target, std::string_view message,
                        Clock::time_point when, bool colour);

// Installs a logger with these settings writing to `fd`, replacing the
// installed one. install() is this with the environment and standard output.
void install_with(Settings settings, int fd);

}  // namespace quorvel::log
