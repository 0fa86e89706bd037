#include "state/state.hpp"

#include "platform/atomic_file.hpp"
#include "platform/json.hpp"
#include "platform/json_cursor.hpp"

namespace quorvel {
namespace {

// The directory and the file name are joined as they are: "dir/" gives
// "dir//state.json", which the system accepts.
std::string state_path(const std::string& state_dir) { return state_dir + "/state.json"; }

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string encode_client_state(const ClientState& state) {
  std::string out = "{\"token\":";
  append_optional_text(out, state.token);
  out += ",\"device_id\":";
  append_optional_text(out, state.device_id);
  out += '}';
  return out;
}

Result<ClientState> decode_client_state(std::string_view text) {
  JsonCursor cursor(text);
  ClientState state;
  const TextFieldSlot fields[] = {
      {"token", &state.token},
      {"device_id", &state.device_id},
  };
  if (!cursor.read_text_record("ClientState", fields) || !cursor.expect_end()) return cursor.error();
  return state;
}

// Whatever goes wrong reads as "not logged in, not registered".
ClientState load(const std::string& state_dir) {
  Result<std::string> text = read_file(state_path(state_dir));
  if (!text || !is_utf8(*text)) return {};
  Result<ClientState> state = decode_client_state(*text);
  if (!state) return {};
  return std::move(state).value();
}

// The token is a secret: the file is replaced atomically with mode 0600, so a
// crash or a full disk leaves the previous file whole and nobody else can
// read it, whatever mode the old file had.
Result<void> save(const std::string& state_dir, const ClientState& state) {
  const std::string path = state_path(state_dir);
  if (auto created = create_directories(parent_of(path)); !created) return created.error();
  return write_file_atomic(path, encode_client_state(state), 0600);
}

}  // namespace quorvel
