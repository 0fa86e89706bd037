/*
 * Sends log lines to one file descriptor through a logger that is installed once and then shared
 * by every thread. install reads the filter and colour settings from the environment, reports any
 * complaint about them on standard error, and publishes a Logger through an atomic pointer.
 * enabled and write both load that pointer. They do nothing until a logger is installed, then ask
 * its Filter whether the level and target pass. write formats a timestamped line and hands it to
 * write_fully.
 */
#include "platform/log.hpp"

#include "platform/log_filter.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace quorvel::log {
namespace {

// Both the environment lookup in install and the complaints from settings_from use this one name.
constexpr const char* kFilterVariable = "QUORVEL_LOG";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The word is lowercased before the table lookup, so "WARN" and "Warn" both give Threshold::warn.
// The error message quotes the word as it was given.
Result<Threshold> parse_threshold(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<const char*, Threshold> kNames[] = {
      {"trace", Threshold::trace}, {"debug", Threshold::debug}, {"info", Threshold::info},
      {"warn", Threshold::warn},   {"error", Threshold::error}, {"off", Threshold::off}};
  for (const auto& [name, threshold] : kNames) {
    if (lower == name) return threshold;
  }
  return Error(fmt::format("unknown level \"{}\" (expected trace, debug, info, warn, error or off)", word));
}

// "quorveld::rpc" is covered by "quorveld" and by itself, not by "quorvel".
bool covers(std::string_view directive_target, std::string_view target) {
  // "quorvelx" fails this check against "quorvel" only at the next line, because the prefix
  // matches but the following bytes are not "::".
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size(), 2) == "::";
}

// The text as it may appear inside one line: control characters escaped.
std::string printable(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      // A line feed in the value becomes the four characters \x0a, so a complaint never breaks
      // across lines.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // The padding keeps every level five characters wide, so the targets line up in the output.
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A write interrupted by a signal is retried. A partial write loops on the rest of the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failed log write
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct Logger {
  Settings settings;
  int fd;
  // The logger this one replaced, kept reachable so that it is a logger
  // kept on purpose rather than a leak.
  const Logger* replaced = nullptr;
};

// Loggers are never freed: a thread may still be writing through the old
// one when a new one is installed (only tests install more than once).
std::atomic<const Logger*> installed{nullptr};

}  // namespace

Result<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view directive = trim_blanks(directives.substr(0, comma));
    // After the last comma the remainder becomes empty, which ends the loop. A trailing comma
    // yields an empty directive that is skipped.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (directive.empty()) continue;

    size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      auto threshold = parse_threshold(directive);
      if (!threshold) return std::move(threshold).error();
      filter.default_ = *threshold;
      continue;
    }
    std::string_view target = trim_blanks(directive.substr(0, equals));
    if (target.empty()) return Error(fmt::format("no target before \"=\" in \"{}\"", directive));
    auto threshold = parse_threshold(trim_blanks(directive.substr(equals + 1)));
    if (!threshold) return std::move(threshold).error();
    // Removing the earlier entry for the same target and appending the new one makes
    // "quorveld=debug,quorveld=warn" leave only warn.
    std::erase_if(filter.targets_, [&](const TargetThreshold& t) { return t.target == target; });
    filter.targets_.push_back({std::string(target), *threshold});
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive that covers the target decides.
  Threshold threshold = default_;
  // The longest covering target wins. With "quorveld=debug" and "quorveld::rpc=warn", target
  // "quorveld::rpc::x" takes warn, because the second target is 13 bytes against 8.
  size_t best = 0;
  bool found = false;
  for (const auto& t : targets_) {
    if (covers(t.target, target) && (!found || t.target.size() > best)) {
      threshold = t.threshold;
      best = t.target.size();
      found = true;
    }
  }
  // Level and Threshold list trace through error in the same order, so their integer values
  // compare directly. For example, info (2) passes warn (3) only if 2 >= 3, which is false.
  return threshold != Threshold::off && static_cast<int>(level) >= static_cast<int>(threshold);
}

Settings settings_from(const char* filter_variable, const char* no_color_variable) {
  Settings settings;
  // An unset or empty NO_COLOR leaves colour on. Any other value turns it off.
  settings.colour = no_color_variable == nullptr || *no_color_variable == '\0';
  if (filter_variable == nullptr) return settings;

  std::string_view value(filter_variable);
  // Invalid UTF-8 keeps the default-constructed filter, whose threshold is info.
  if (auto bad = utf8_error(value)) {
    settings.complaint = fmt::format("{} is not valid Unicode ({}); using the default filter \"info\"",
                                     kFilterVariable, bad->message());
    return settings;
  }
  auto filter = Filter::parse(value);
  if (!filter) {
    // An unparsable value turns all logging off rather than falling back to the default.
    settings.filter = Filter(Threshold::off);
    settings.complaint = fmt::format("{}=\"{}\" cannot be parsed: {}; all logging is off", kFilterVariable,
                                     printable(value), printable(filter.error().render()));
    return settings;
  }
  settings.filter = std::move(*filter);
  return settings;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        Clock::time_point when, bool colour) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  // floor rounds toward negative infinity, so the microsecond part stays in 0..999999 even before
  // the epoch. For example, -1.5 s gives -2 s plus 500000 µs.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = (since_epoch - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, message);
  return fmt::format("{}{}{} {}{}{} {}{}{}: {}\n", kDim, stamp, kReset, level_colour(level), level_text(level),
                     kReset, kDim, target, kReset, message);
}

void install_with(Settings settings, int fd) {
  auto* logger = new Logger{std::move(settings), fd};
  // The previous logger is kept through the new one's replaced field, so a thread still holding
  // the old pointer can go on writing through it.
  logger->replaced = installed.exchange(logger, std::memory_order_acq_rel);
}

void install() {
  Settings settings = settings_from(std::getenv(kFilterVariable), std::getenv("NO_COLOR"));
  // The complaint is written before the logger is installed, directly to standard error rather
  // than through the logger.
  if (!settings.complaint.empty()) write_fully(STDERR_FILENO, settings.complaint + "\n");
  install_with(std::move(settings), STDOUT_FILENO);
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  // Before install or install_with has run, the pointer is null and nothing is enabled.
  return logger != nullptr && logger->settings.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->settings.filter.enabled(level, target)) return;
  // One write per line, so that lines from different threads never mix.
  write_fully(logger->fd, format_line(level, target, message, Clock::now(), logger->settings.colour));
}

}  // namespace quorvel::log
