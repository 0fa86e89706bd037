/*
 * Decodes control-server JSON into NodeInfo and ConnectConfig through JsonCursor, and writes
 * NodeInfo back out. Each decoder lists its fields as name and pointer slots for read_text_record
 * to fill. Then expect_end must also succeed, and any failure returns the cursor's error.
 */
#include "model/model.hpp"

#include "platform/json_cursor.hpp"

namespace quorvel {
namespace {

bool read_node(JsonCursor& cursor, NodeInfo& node) {
  const TextFieldSlot fields[] = {
      {"id", &node.id},
      {"region", &node.region},
      {"endpoint_host", &node.endpoint_host},
  };
  return cursor.read_text_record("NodeInfo", fields);
}

}  // namespace

Result<std::vector<NodeInfo>> decode_nodes(std::string_view text) {
  JsonCursor cursor(text);
  std::vector<NodeInfo> nodes;
  // Each time read_sequence calls the lambda, it appends a default NodeInfo for read_node to fill;
  // the && runs expect_end only after the whole sequence is read.
  const bool ok = cursor.read_sequence([&] { return read_node(cursor, nodes.emplace_back()); }) && cursor.expect_end();
  if (!ok) return cursor.error();
  return nodes;
}

Result<ConnectConfig> decode_connect_config(std::string_view text) {
  JsonCursor cursor(text);
  ConnectConfig config;
  const TextFieldSlot fields[] = {
      {"server_public_key", &config.server_public_key},
      {"endpoint", &config.endpoint},
      {"tunnel_ip", &config.tunnel_ip},
      {"allowed_ips", &config.allowed_ips},
      {"mode_profile", &config.mode_profile},
  };
  if (!cursor.read_text_record("ConnectConfig", fields) || !cursor.expect_end()) return cursor.error();
  return config;
}

Json to_json(const NodeInfo& node) {
  Json object = Json::object();
  // An absent host is written as null, not left out.
  object["endpoint_host"] = node.endpoint_host ? Json(*node.endpoint_host) : Json(nullptr);
  object["id"] = node.id;
  object["region"] = node.region;
  return object;
}

}  // namespace quorvel
