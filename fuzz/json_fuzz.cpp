// Fuzz target for everything that reads JSON from outside: request lines,
// control-server answers and the state file. Besides "no crash, no hang, no
// leak", it checks what must hold for every input:
//   - a failure is one message ending in " at line L column C";
//   - a value that was read is written as valid UTF-8 and reads back equal;
//   - a client state that was read survives its own file form unchanged.
#include "model/model.hpp"
#include "platform/json.hpp"
#include "platform/json_cursor.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "{description} at line {line} column {column}", the line counted from 1.
bool has_position(const quorvel::Error& error) {
  const std::string_view message = error.message();
  const size_t at = message.rfind(" at line ");
  const size_t column = message.rfind(" column ");
  if (error.cause() != nullptr || at == 0 || at == std::string_view::npos || column == std::string_view::npos ||
      column < at) {
    return false;
  }
  const std::string_view line = message.substr(at + 9, column - at - 9);
  return all_digits(line) && line[0] != '0' && all_digits(message.substr(column + 8));
}

template <class T>
void check_error_form(const quorvel::Result<T>& result) {
  if (!result) check(has_position(result.error()), "error message with its position");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = quorvel::parse_json(text);
  check_error_form(value);
  if (value) {
    const std::string written = quorvel::write_json(*value);
    check(quorvel::is_utf8(written), "written JSON is UTF-8");
    auto again = quorvel::parse_json(written);
    check(again.ok(), "written JSON reads back");
    check(*again == *value, "written JSON reads back equal");
  }

  auto state = quorvel::decode_client_state(text);
  check_error_form(state);
  if (state) {
    auto again = quorvel::decode_client_state(quorvel::encode_client_state(*state));
    check(again.ok(), "state file form reads back");
    check(again->token == state->token && again->device_id == state->device_id, "state reads back equal");
  }

  check_error_form(quorvel::decode_nodes(text));
  check_error_form(quorvel::decode_connect_config(text));
  return 0;
}
