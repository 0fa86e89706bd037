/*
 * Turns a ConnState into a JSON object with its four keys, writing null for each text field that
 * holds no value.
 */
#include "tunnel/tunnel.hpp"

namespace quorvel {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json to_json(const ConnState& state) {
  Json object = Json::object();
  object["connected"] = state.connected;
  object["mode"] = optional_text(state.mode);
  object["node_id"] = optional_text(state.node_id);
  object["tunnel_ip"] = optional_text(state.tunnel_ip);
  return object;
}

}  // namespace quorvel
