// Every "nodes" and "connect" row of the reference cases. Successes are
// written back in field order, the form the reference gives.
#include "model/model.hpp"
#include "platform/json_vectors.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::JsonVector;

// Writes the string as a JSON string, or writes null when it is absent.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Writes each node's keys as id, region, endpoint_host. A comma goes before every node after the
// first, because out then holds more than "[". An empty list gives "[]".
std::string in_field_order(const std::vector<NodeInfo>& nodes) {
  std::string out = "[";
  for (const NodeInfo& node : nodes) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    append_json_string(out, node.id);
    out += ",\"region\":";
    append_json_string(out, node.region);
    out += ",\"endpoint_host\":";
    append_optional(out, node.endpoint_host);
    out += '}';
  }
  return out + "]";
}

// Writes the five fields in a fixed order. The first field opens with "{" and every later one
// starts with a comma.
std::string in_field_order(const ConnectConfig& config) {
  std::string out;
  const std::pair<const char*, const std::string*> fields[] = {
      {"server_public_key", &config.server_public_key}, {"endpoint", &config.endpoint},
      {"tunnel_ip", &config.tunnel_ip},                 {"allowed_ips", &config.allowed_ips},
      {"mode_profile", &config.mode_profile},
  };
  for (const auto& [key, value] : fields) {
    out += out.empty() ? '{' : ',';
    append_json_string(out, key);
    out += ':';
    append_json_string(out, *value);
  }
  return out + "}";
}

template <class T>
void expect_outcome(const JsonVector& row, const Result<T>& decoded) {
  if (!row.expect_ok) {
    // gtest builds this message only when the assertion fails, that is, when decoding succeeded,
    // so *decoded is valid there.
    ASSERT_FALSE(decoded.ok()) << "decoded as " << in_field_order(*decoded);
    EXPECT_EQ(decoded.error().render(), row.expected);
    return;
  }
  ASSERT_TRUE(decoded.ok()) << decoded.error().render();
  // A success row compares the decoded value, written back in field order, with the expected text.
  EXPECT_EQ(in_field_order(*decoded), row.expected);
}

class NodeListVectors : public testing::TestWithParam<JsonVector> {};
// Each "nodes" row becomes its own test, named by json_vector_name.
TEST_P(NodeListVectors, DecodesAsTheReferenceReaderDoes) { expect_outcome(GetParam(), decode_nodes(GetParam().input)); }
INSTANTIATE_TEST_SUITE_P(Reference, NodeListVectors, testing::ValuesIn(test::load_json_vectors("nodes")),
                         test::json_vector_name);

class ConnectConfigVectors : public testing::TestWithParam<JsonVector> {};
// Each "connect" row is checked the same way against decode_connect_config.
TEST_P(ConnectConfigVectors, DecodesAsTheReferenceReaderDoes) {
  expect_outcome(GetParam(), decode_connect_config(GetParam().input));
}
INSTANTIATE_TEST_SUITE_P(Reference, ConnectConfigVectors, testing::ValuesIn(test::load_json_vectors("connect")),
                         test::json_vector_name);

}  // namespace
}  // namespace quorvel
