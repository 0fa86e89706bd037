/*
 * Reads the proxy variables from the environment and turns chunks of libcurl's verbose output into
 * log lines. Header lines get redacted values where sensitive, text lines a "* " prefix, bodies a
 * byte count, and other kinds nothing.
 */
#include "platform/http_internal.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvel::http_internal {
namespace {

std::string first_set(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty http_proxy falls through to HTTP_PROXY.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  // ASCII-only case folding; the four-iterator std::equal returns false for unequal lengths.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_sensitive(std::string_view name, const std::vector<std::string>& sensitive) {
  for (std::string_view always : {"authorization", "proxy-authorization", "cookie", "set-cookie"}) {
    if (same_name(name, always)) return true;
  }
  return std::any_of(sensitive.begin(), sensitive.end(),
                     [&](const std::string& s) { return same_name(name, s); });
}

std::vector<std::string> split_lines(std::string_view data) {
  std::vector<std::string> lines;
  while (!data.empty()) {
    auto end = data.find('\n');
    std::string_view line = data.substr(0, end);
    // Strips a CRLF ending and drops blank lines, such as the empty line closing a header block.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    // A chunk without a final newline keeps its tail as the last line.
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::read() {
  ProxyEnvironment env;
  env.http = first_set("http_proxy", "HTTP_PROXY");
  env.https = first_set("https_proxy", "HTTPS_PROXY");
  env.all = first_set("all_proxy", "ALL_PROXY");
  env.no_proxy = first_set("no_proxy", "NO_PROXY");
  return env;
}

const std::string& ProxyEnvironment::for_scheme(std::string_view scheme) const {
  const std::string& specific = same_name(scheme, "https") ? https : http;
  // Every scheme but https uses the http entry; an empty entry falls back to all, so https with
  // only ALL_PROXY set gets that proxy.
  return specific.empty() ? all : specific;
}

std::vector<std::string> scrub_diagnostic(curl_infotype type, std::string_view data,
                                          const std::vector<std::string>& sensitive) {
  switch (type) {
    case CURLINFO_TEXT: {
      auto lines = split_lines(data);
      for (auto& line : lines) line.insert(0, "* ");
      return lines;
    }
    case CURLINFO_HEADER_OUT:
    case CURLINFO_HEADER_IN: {
      const char* arrow = type == CURLINFO_HEADER_OUT ? "> " : "< ";
      auto lines = split_lines(data);
      for (auto& line : lines) {
        auto colon = line.find(':');
        // Only the name before the first colon is matched, so "Authorization: Bearer x" is logged
        // as "Authorization: [redacted]".
        if (colon != std::string::npos && is_sensitive(std::string_view(line).substr(0, colon), sensitive)) {
          line.resize(colon);
          line += ": [redacted]";
        }
        line.insert(0, arrow);
      }
      return lines;
    }
    case CURLINFO_DATA_OUT:
      return {"> [request body, " + std::to_string(data.size()) + " bytes]"};
    case CURLINFO_DATA_IN:
      return {"< [response body, " + std::to_string(data.size()) + " bytes]"};
    // TLS data and any other info type produce no lines.
    default:
      return {};
  }
}

}  // namespace quorvel::http_internal
