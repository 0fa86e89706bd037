// JSON for the wire and the files. Generic values are nlohmann::json (its
// objects keep their keys in byte order, which is the order answers are
// written in); the reader is our own, because its error messages are part of
// the control protocol: "{description} at line {line} column {column}".
#pragma once

#include "platform/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorvel {

using Json = nlohmann::json;

// Parses exactly one JSON value, with white space around it.
Result<Json> parse_json(std::string_view text);

// Compact text; object keys in ascending byte order at every level.
std::string write_json(const Json& value);

// Appends `text` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel
