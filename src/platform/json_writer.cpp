// Writing JSON: compact, with every string going through one escaper.
#include "platform/json.hpp"
#include "platform/json_cursor.hpp"
#include "platform/json_number.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format_int(value.get<int64_t>()).str();
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format_int(value.get<uint64_t>()).str();
      return;
    case Json::value_t::number_float:
      append_json_float(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // The object's map is ordered by the keys' bytes.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string write_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Quotation mark, backslash and the control characters are escaped (the
// common ones in their short forms), everything else is written as it is.
// A byte that is not part of well-formed UTF-8 is written as U+FFFD, so the
// output is always valid JSON text.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  size_t pos = 0;
  const auto flush = [&] { out.append(text.data() + run_start, pos - run_start); };
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++pos;
      continue;
    }
    if (b >= 0x80) {
      const size_t length = utf8_sequence_length(text, pos);
      if (length != 0) {
        pos += length;
        continue;
      }
      flush();
      out += kReplacementCharacter;
      run_start = ++pos;
      continue;
    }
    flush();
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    run_start = ++pos;
  }
  flush();
  out.push_back('"');
}

}  // namespace quorvel
