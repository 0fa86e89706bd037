// UTF-8 validation of request lines. A request line must be UTF-8 before it
// is parsed: the connection is closed unanswered on one that is not.
#pragma once

#include <string_view>

namespace quorvel::rpc {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace quorvel::rpc
