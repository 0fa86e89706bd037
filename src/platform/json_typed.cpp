// Typed reading on the cursor: records of text fields, as an object or as an
// array in field order; skipping the members a record does not know; and the
// "invalid type" messages that name what was found instead.
#include "platform/json_cursor.hpp"
#include "platform/json_number.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace quorvel {
namespace {

uint32_t decode_utf8_at(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[pos + i])); };
  const uint32_t lead = byte(0);
  uint32_t code_point = 0;
  size_t length = 1;
  if (lead < 0x80) {
    code_point = lead;
  } else if (lead < 0xE0) {
    code_point = lead & 0x1F;
    length = 2;
  } else if (lead < 0xF0) {
    code_point = lead & 0x0F;
    length = 3;
  } else {
    code_point = lead & 0x07;
    length = 4;
  }
  for (size_t i = 1; i < length && pos + i < text.size(); ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  pos += length;
  return code_point;
}

// Characters a reader could not see in a message: controls, format
// characters and separators that print as nothing.
bool is_invisible(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// A string as a message quotes it: in double quotes, with quotes, backslashes
// and invisible characters escaped ("a\"b", "\u{1}").
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const uint32_t c = decode_utf8_at(text, pos);
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (is_invisible(c)) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------

bool JsonCursor::read_text_record(std::string_view type_name, std::span<const TextFieldSlot> fields) {
  const int next = skip_whitespace();
  if (next < 0) return fail_at_peek("EOF while parsing a value");
  if (next != '[' && next != '{') return fail_invalid_type(fmt::format("struct {}", type_name));
  if (!enter_nested()) return false;
  ++pos_;
  if (next == '[') {
    read_record_fields_from_array(type_name, fields);
    leave_nested();
    end_list();
  } else {
    read_record_fields_from_object(type_name, fields);
    leave_nested();
    end_object();
  }
  // A record's own faults (missing, duplicate, too few fields) are placed
  // where the record ends.
  place_pending_error();
  return !failed_;
}

namespace {

bool read_field(JsonCursor& cursor, const TextFieldSlot& field) {
  return field.required != nullptr ? cursor.read_text(*field.required) : cursor.read_optional_text(*field.optional);
}

}  // namespace

bool JsonCursor::read_record_fields_from_array(std::string_view type_name, std::span<const TextFieldSlot> fields) {
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    bool has_element = false;
    if (!next_element(first, has_element)) return false;
    if (!has_element) {
      return fail_unplaced(fmt::format("invalid length {}, expected struct {} with {} element{}", i, type_name,
                                       fields.size(), fields.size() == 1 ? "" : "s"));
    }
    if (!read_field(*this, fields[i])) return false;
  }
  return true;
}

bool JsonCursor::read_record_fields_from_object(std::string_view, std::span<const TextFieldSlot> fields) {
  // Records here have a handful of fields; one bit each.
  uint64_t seen = 0;
  bool first = true;
  std::string key;
  for (;;) {
    bool has_key = false;
    if (!next_key(first, has_key, key)) return false;
    if (!has_key) break;
    size_t index = 0;
    while (index < fields.size() && fields[index].key != key) ++index;
    if (index == fields.size()) {
      if (!read_colon() || !skip_value()) return false;
      continue;
    }
    const uint64_t bit = uint64_t{1} << index;
    if (seen & bit) return fail_unplaced(fmt::format("duplicate field `{}`", fields[index].key));
    seen |= bit;
    if (!read_colon() || !read_field(*this, fields[index])) return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (seen & (uint64_t{1} << i)) continue;
    if (fields[i].required != nullptr) return fail_unplaced(fmt::format("missing field `{}`", fields[i].key));
    fields[i].optional->reset();
  }
  return true;
}

bool JsonCursor::read_text(std::string& out) {
  const int next = skip_whitespace();
  if (next < 0) return fail_at_peek("EOF while parsing a value");
  if (next != '"') return fail_invalid_type("a string");
  ++pos_;
  return read_string(out);
}

bool JsonCursor::read_optional_text(std::optional<std::string>& out) {
  if (skip_whitespace() == 'n') {
    ++pos_;
    if (!read_ident("ull")) return false;
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  return read_text(*out);
}

// Reads the value ahead to name it in the message; the message is placed
// after that value.
bool JsonCursor::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int next = peek();
  if (next == 'n' || next == 't' || next == 'f') {
    ++pos_;
    if (!read_ident(next == 'n' ? "ull" : next == 't' ? "rue" : "alse")) return false;
    found = next == 'n' ? "null" : next == 't' ? "boolean `true`" : "boolean `false`";
  } else if (next == '-' || (next >= '0' && next <= '9')) {
    if (next == '-') ++pos_;
    Number number;
    if (!read_number(next != '-', number)) return false;
    switch (number.kind) {
      case NumberKind::unsigned_integer: found = fmt::format("integer `{}`", number.unsigned_value); break;
      case NumberKind::signed_integer: found = fmt::format("integer `{}`", number.signed_value); break;
      case NumberKind::floating: found = fmt::format("floating point `{}`", plain_decimal(number.float_value)); break;
    }
  } else if (next == '"') {
    ++pos_;
    std::string text;
    if (!read_string(text)) return false;
    found = "string " + quoted_for_message(text);
  } else if (next == '[') {
    found = "sequence";
  } else if (next == '{') {
    found = "map";
  } else {
    return fail_at_peek("expected value");
  }
  fail_unplaced(fmt::format("invalid type: {}, expected {}", found, expected));
  place_pending_error();
  return false;
}

// ---- Skipping ----------------------------------------------------------------------

// Walks one value with an explicit stack of the open lists and objects.
bool JsonCursor::skip_value() {
  std::string open_frames;  // '[' or '{' for each enclosing container
  char enclosing = 0;       // the innermost one, while it is not on the stack
  for (;;) {
    const int next = skip_whitespace();
    char frame = 0;
    switch (next) {
      case -1:
        return fail_at_peek("EOF while parsing a value");
      case 'n':
      case 't':
      case 'f':
        ++pos_;
        if (!read_ident(next == 'n' ? "ull" : next == 't' ? "rue" : "alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) open_frames.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(next);
        break;
      default:
        if (next == '-') {
          ++pos_;
        } else if (next < '0' || next > '9') {
          return fail_at_peek("expected value");
        }
        if (!skip_number()) return false;
        break;
    }

    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!open_frames.empty()) {
        frame = open_frames.back();
        open_frames.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }

    // Close every container that ends here; stop before the next value.
    for (;;) {
      const int after = skip_whitespace();
      if (after == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) {
        ++pos_;
        if (open_frames.empty()) return true;
        frame = open_frames.back();
        open_frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (after < 0) return fail_at_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }

    if (frame == '{') {
      const int quote = skip_whitespace();
      if (quote < 0) return fail_at_peek("EOF while parsing an object");
      if (quote != '"') return fail_at_peek("key must be a string");
      ++pos_;
      if (!skip_string()) return false;
      if (!read_colon()) return false;
    }
    enclosing = frame;
  }
}

// Like read_string, without keeping the text or checking its UTF-8.
bool JsonCursor::skip_string() {
  for (;;) {
    while (pos_ < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[pos_]);
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++pos_;
    }
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!skip_escape()) return false;
  }
}

// Escapes are checked for form; a lone surrogate is let through, since the
// text is thrown away.
bool JsonCursor::skip_escape() {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      uint16_t ignored = 0;
      return read_hex4(ignored);
    }
    default:
      return fail_here("invalid escape");
  }
}

// Checks the number's form only: its size does not matter when skipped.
bool JsonCursor::skip_number() {
  const int first = peek();
  if (first >= 0) ++pos_;
  if (first == '0') {
    if (peek() >= '0' && peek() <= '9') return fail_at_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (peek() >= '0' && peek() <= '9') ++pos_;
  } else {
    return fail_here("invalid number");
  }
  if (peek() == '.') return skip_decimal();
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return true;
}

bool JsonCursor::skip_decimal() {
  ++pos_;
  bool any_digit = false;
  while (peek() >= '0' && peek() <= '9') {
    ++pos_;
    any_digit = true;
  }
  if (!any_digit) return fail_at_peek("invalid number");
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return true;
}

bool JsonCursor::skip_exponent() {
  ++pos_;
  if (peek() == '+' || peek() == '-') ++pos_;
  const int first = peek();
  if (first >= 0) ++pos_;
  if (first < '0' || first > '9') return fail_here("invalid number");
  while (peek() >= '0' && peek() <= '9') ++pos_;
  return true;
}

}  // namespace quorvel
