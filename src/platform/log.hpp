// The daemon's one logger: one line per event on standard output,
//   2026-01-31T08:15:02.123456Z  INFO target: message
// with ANSI colour unless NO_COLOR is set to a non-empty value, filtered by
// the directives in QUORVEL_LOG ("info", "warn,quorveld=debug", "off").
#pragma once

#include <string_view>

namespace quorvel::log {

enum class Level { trace, debug, info, warn, error };

// Reads QUORVEL_LOG and NO_COLOR once. A complaint about an unusable filter
// goes to standard error.
void install();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace quorvel::log
