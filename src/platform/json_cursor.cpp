// The cursor's frame: positions and errors, white space, generic values, and
// the list and object framing that generic and typed reading share.
#include "platform/json_cursor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel {

Result<Json> parse_json(std::string_view text) {
  JsonCursor cursor(text);
  Json value;
  if (!cursor.read_value(value) || !cursor.expect_end()) return cursor.error();
  return value;
}

// ---- Positions and errors --------------------------------------------------

bool JsonCursor::fail_here(std::string_view description) {
  if (!failed_) {
    failed_ = true;
    error_placed_ = true;
    error_index_ = pos_;
    error_description_ = description;
  }
  return false;
}

// The byte the cursor is looking at counts as read: a fault found by looking
// ahead is placed after that byte (or at the end of the text).
bool JsonCursor::fail_at_peek(std::string_view description) {
  if (!failed_) {
    failed_ = true;
    error_placed_ = true;
    error_index_ = std::min(pos_ + 1, text_.size());
    error_description_ = description;
  }
  return false;
}

bool JsonCursor::fail_unplaced(std::string description) {
  if (!failed_) {
    failed_ = true;
    error_placed_ = false;
    error_description_ = std::move(description);
  }
  return false;
}

void JsonCursor::place_pending_error() {
  if (failed_ && !error_placed_) {
    error_placed_ = true;
    error_index_ = pos_;
  }
}

Error JsonCursor::error() const {
  const size_t index = error_placed_ ? error_index_ : pos_;
  const std::string_view before = text_.substr(0, index);
  const size_t last_line_feed = before.rfind('\n');
  const size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Error(fmt::format("{} at line {} column {}", error_description_, line, index - line_start));
}

// ---- White space and nesting -----------------------------------------------

int JsonCursor::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Lists and objects may be nested 127 levels deep; the limit also bounds the
// recursion of the generic reader.
bool JsonCursor::enter_nested() {
  if (--remaining_depth_ == 0) return fail_at_peek("recursion limit exceeded");
  return true;
}

bool JsonCursor::expect_end() {
  if (skip_whitespace() >= 0) return fail_at_peek("trailing characters");
  return true;
}

bool JsonCursor::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// ---- Generic values ----------------------------------------------------------

bool JsonCursor::read_value(Json& out) {
  const int next = skip_whitespace();
  switch (next) {
    case -1:
      return fail_at_peek("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!read_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++pos_;
      if (!read_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++pos_;
      if (!read_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      ++pos_;
      std::string text;
      if (!read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case '[':
      return read_array(out);
    case '{':
      return read_object(out);
    default:
      break;
  }
  const bool positive = next != '-';
  if (next == '-' || (next >= '0' && next <= '9')) {
    if (!positive) ++pos_;
    Number number;
    if (!read_number(positive, number)) return false;
    switch (number.kind) {
      case NumberKind::unsigned_integer: out = number.unsigned_value; break;
      case NumberKind::signed_integer: out = number.signed_value; break;
      case NumberKind::floating: out = number.float_value; break;
    }
    return true;
  }
  return fail_at_peek("expected value");
}

bool JsonCursor::read_array(Json& out) {
  if (!enter_nested()) return false;
  ++pos_;
  out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  bool first = true;
  for (;;) {
    bool has_element = false;
    if (!next_element(first, has_element) || !has_element) break;
    if (!read_value(elements.emplace_back())) break;
  }
  leave_nested();
  end_list();
  return !failed_;
}

// A key given twice keeps its last value.
bool JsonCursor::read_object(Json& out) {
  if (!enter_nested()) return false;
  ++pos_;
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  bool first = true;
  std::string key;
  for (;;) {
    bool has_key = false;
    if (!next_key(first, has_key, key) || !has_key) break;
    if (!read_colon()) break;
    auto slot = members.try_emplace(std::move(key)).first;
    if (!read_value(slot->second)) break;
  }
  leave_nested();
  end_object();
  return !failed_;
}

// ---- Framing -------------------------------------------------------------------

// Before each element: the first needs no comma, later ones do. Leaves the
// cursor on the element's first byte, or on the closing bracket (no element).
bool JsonCursor::next_element(bool& first, bool& has_element) {
  int next = skip_whitespace();
  if (next == ']') {
    has_element = false;
    return true;
  }
  if (next == ',' && !first) {
    ++pos_;
    next = skip_whitespace();
  } else if (next >= 0) {
    if (!first) return fail_at_peek("expected `,` or `]`");
    first = false;
  } else {
    return fail_at_peek("EOF while parsing a list");
  }
  if (next == ']') return fail_at_peek("trailing comma");
  if (next < 0) return fail_at_peek("EOF while parsing a value");
  has_element = true;
  return true;
}

// Before each member: reads its key, leaving the cursor before the colon.
bool JsonCursor::next_key(bool& first, bool& has_key, std::string& key) {
  int next = skip_whitespace();
  if (next == '}') {
    has_key = false;
    return true;
  }
  if (next == ',' && !first) {
    ++pos_;
    next = skip_whitespace();
  } else if (next >= 0) {
    if (!first) return fail_at_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_at_peek("EOF while parsing an object");
  }
  if (next == '"') {
    ++pos_;
    has_key = true;
    return read_string(key);
  }
  if (next == '}') return fail_at_peek("trailing comma");
  if (next < 0) return fail_at_peek("EOF while parsing a value");
  return fail_at_peek("key must be a string");
}

bool JsonCursor::read_colon() {
  const int next = skip_whitespace();
  if (next == ':') {
    ++pos_;
    return true;
  }
  if (next < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("expected `:`");
}

// Closing a list whose reader took what it wanted: anything but the bracket
// is left over.
bool JsonCursor::end_list() {
  const int next = skip_whitespace();
  if (next == ']') {
    ++pos_;
    return true;
  }
  if (next == ',') {
    ++pos_;
    if (skip_whitespace() == ']') return fail_at_peek("trailing comma");
    return fail_at_peek("trailing characters");
  }
  if (next < 0) return fail_at_peek("EOF while parsing a list");
  return fail_at_peek("trailing characters");
}

bool JsonCursor::end_object() {
  const int next = skip_whitespace();
  if (next == '}') {
    ++pos_;
    return true;
  }
  if (next == ',') return fail_at_peek("trailing comma");
  if (next < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("trailing characters");
}

}  // namespace quorvel
