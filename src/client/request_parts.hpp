// Small pieces of the control-server requests, kept apart so they can be
// tested without a server.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::client_detail {

// "401 Unauthorized", "599 <unknown status code>".
std::string status_text(long status);

// `text` as exactly one URL path segment: every byte but letters, digits and
// "-._~" is percent-encoded, and a segment of only dots is encoded whole so
// that it cannot be read as "." or "..".
std::string path_segment(std::string_view text);

}  // namespace quorvel::client_detail
