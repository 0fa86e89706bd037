// The JSON reader's cursor: one pass over the text, no look-back, building
// values as it goes. Every fault is reported as
//   "{description} at line {line} column {column}"
// where the column counts bytes within the line. Generic values and the typed
// records (model, state) are read with the same cursor, so the messages and
// positions agree whichever reader met the fault.
//
// The cursor keeps the first error only: once a step has failed, later steps
// may still move over the text (the enclosing list or object is closed the same
// way whether its contents were good or not), but the message stays the one of
// the first fault. Errors raised by the typed readers (missing field, duplicate
// field, invalid length) have no position of their own; they take the position
// where the record that raised them ends, once the record has been closed.
#pragma once

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// One field of a record whose fields are all text. Points into the record
// being filled.
struct TextFieldSlot {
  TextFieldSlot(std::string_view key, std::string* required) : key(key), required(required) {}
  TextFieldSlot(std::string_view key, std::optional<std::string>* optional) : key(key), optional(optional) {}

  std::string_view key;
  std::string* required = nullptr;             // "missing field `key`" when absent
  std::optional<std::string>* optional = nullptr;  // missing or null: absent
};

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // ---- Whole texts -------------------------------------------------------

  // A generic value, nested at most 127 levels deep.
  bool read_value(Json& out);
  // After the top-level value: only white space may follow.
  bool expect_end();

  // ---- Typed reading -----------------------------------------------------

  // A record of text fields, as an object (keys in any order, unknown keys
  // skipped, each field at most once) or as an array of the fields in order.
  // `type_name` appears in messages: "expected struct NodeInfo".
  bool read_text_record(std::string_view type_name, std::span<const TextFieldSlot> fields);

  // An array whose elements `read_element` reads, one call per element.
  template <class ReadElement>
  bool read_sequence(ReadElement&& read_element);

  // A JSON string, or "invalid type: ..., expected a string".
  bool read_text(std::string& out);
  // null (absent) or a JSON string.
  bool read_optional_text(std::optional<std::string>& out);

  // ---- Outcome -----------------------------------------------------------

  bool failed() const { return failed_; }
  // The first fault, with its position.
  Error error() const;

 private:
  enum class NumberKind { unsigned_integer, signed_integer, floating };
  struct Number {
    NumberKind kind = NumberKind::unsigned_integer;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double float_value = 0;
  };

  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Skips blanks, tabs, line feeds and carriage returns; returns the next
  // byte, or -1 at the end of the text.
  int skip_whitespace();

  // Fault positions: at the cursor, or at the byte the cursor is looking at.
  bool fail_here(std::string_view description);
  bool fail_at_peek(std::string_view description);
  // A fault whose position is set by place_pending_error().
  bool fail_unplaced(std::string description);
  void place_pending_error();

  bool enter_nested();
  void leave_nested() { ++remaining_depth_; }

  bool read_ident(std::string_view rest);
  bool read_string(std::string& out);
  bool read_escape(std::string& out);
  bool read_unicode_escape(std::string& out);
  bool read_hex4(uint16_t& out);
  bool read_number(bool positive, Number& out);
  bool read_number_tail(bool positive, uint64_t significand, Number& out);
  bool read_long_integer(bool positive, uint64_t significand, double& out);
  bool read_decimal(bool positive, uint64_t significand, int32_t exponent, double& out);
  bool read_exponent(bool positive, uint64_t significand, int32_t exponent, double& out);
  bool float_from_parts(bool positive, uint64_t significand, int32_t exponent, double& out);
  void refine_float(size_t start, double& value) const;

  bool read_array(Json& out);
  bool read_object(Json& out);

  // List and object framing shared by generic and typed reading.
  bool next_element(bool& first, bool& has_element);
  bool next_key(bool& first, bool& has_key, std::string& key);
  bool read_colon();
  bool end_list();
  bool end_object();

  bool read_record_fields_from_object(std::string_view type_name, std::span<const TextFieldSlot> fields);
  bool read_record_fields_from_array(std::string_view type_name, std::span<const TextFieldSlot> fields);

  // Validates one value and builds nothing; iterative, so unknown members
  // nested arbitrarily deep cost no stack.
  bool skip_value();
  bool skip_string();
  bool skip_escape();
  bool skip_number();
  bool skip_decimal();
  bool skip_exponent();

  // "invalid type: integer `5`, expected a string", for the value ahead.
  bool fail_invalid_type(std::string_view expected);

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_ = 128;

  bool failed_ = false;
  bool error_placed_ = false;
  size_t error_index_ = 0;
  std::string error_description_;
};

template <class ReadElement>
bool JsonCursor::read_sequence(ReadElement&& read_element) {
  int next = skip_whitespace();
  if (next < 0) return fail_at_peek("EOF while parsing a value");
  if (next != '[') return fail_invalid_type("a sequence");
  if (!enter_nested()) return false;
  ++pos_;
  bool first = true;
  for (;;) {
    bool has_element = false;
    if (!next_element(first, has_element) || !has_element) break;
    if (!read_element()) break;
  }
  leave_nested();
  end_list();
  place_pending_error();
  return !failed_;
}

}  // namespace quorvel
