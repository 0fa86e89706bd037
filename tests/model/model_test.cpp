// The control server's records beyond the reference cases: where a fault in
// a later element is placed, what the "invalid type" messages name, members
// that are skipped however they are nested, and the answer form of a node.
#include "model/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// Returns "decoded" on success, so an expected message fails visibly when decoding wrongly
// succeeds.
std::string nodes_error(std::string_view text) {
  auto nodes = decode_nodes(text);
  return nodes.ok() ? "decoded" : nodes.error().render();
}

std::string connect_error(std::string_view text) {
  auto config = decode_connect_config(text);
  return config.ok() ? "decoded" : config.error().render();
}

TEST(NodeList, DecodesEveryNodeInTheServersOrder) {
  // The three nodes are an object with members out of order, the array form [id, region,
  // endpoint_host], and an object with unknown members.
  auto nodes = decode_nodes(
      "[ {\"region\":\"eu\",\"id\":\"n1\",\"endpoint_host\":\"h1.example\"},\n"
      "  [\"n2\",\"us\",null],\n"
      "  {\"id\":\"n3\",\"region\":\"\",\"load\":0.5,\"tags\":[\"a\",{\"b\":[]}]} ]");
  ASSERT_TRUE(nodes.ok()) << nodes.error().render();
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].id, "n1");
  EXPECT_EQ((*nodes)[0].region, "eu");
  EXPECT_EQ((*nodes)[0].endpoint_host, "h1.example");
  EXPECT_EQ((*nodes)[1].id, "n2");
  EXPECT_EQ((*nodes)[1].endpoint_host, std::nullopt);
  EXPECT_EQ((*nodes)[2].region, "");
  // A missing endpoint_host gives nullopt just as null does, while a missing region is an error,
  // as the next test shows.
  EXPECT_EQ((*nodes)[2].endpoint_host, std::nullopt);
}

TEST(NodeList, AFaultInALaterNodeFailsTheWholeListAtThatNode) {
  // Column 36 is the closing brace of the second node, the point where that record ends.
  EXPECT_EQ(nodes_error(R"([{"id":"a","region":"eu"},{"id":"b"}])"), "missing field `region` at line 1 column 36");
  // Lines count from 1 and columns restart after each line feed; column 20 is the 7 itself, the
  // last character of the value read.
  EXPECT_EQ(nodes_error("[{\"id\":\"a\",\"region\":\"eu\"},\n{\"id\":\"b\",\"region\":7}]"),
            "invalid type: integer `7`, expected a string at line 2 column 20");
  EXPECT_EQ(nodes_error(R"([{"id":"a","region":"eu","endpoint_host":false}])"),
            "invalid type: boolean `false`, expected a string at line 1 column 46");
  // Column 27 is the opening brace that came where a comma was expected.
  EXPECT_EQ(nodes_error(R"([{"id":"a","region":"eu"} {"id":"b"}])"), "expected `,` or `]` at line 1 column 27");
  // A node must be an object or an array, so a bare string is refused; column 4 is its closing
  // quote.
  EXPECT_EQ(nodes_error(R"(["a"])"), "invalid type: string \"a\", expected struct NodeInfo at line 1 column 4");
}

// The reader skips members it does not know without a nesting limit and
// without recursion, yet still checks that they are well-formed JSON.
TEST(NodeList, UnknownMembersAreSkippedHoweverDeepButMustBeWellFormed) {
  const int depth = 100'000;
  // 100,000 opening brackets and then as many closing ones, placed before region, so the reader
  // must resume correctly after skipping them.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(decode_nodes(R"([{"id":"a","x":)" + deep + R"(,"region":"eu"}])").ok());
  // A leading zero followed by another digit is refused, at the second digit in column 8.
  EXPECT_EQ(nodes_error(R"([{"x":01,"id":"a","region":"eu"}])"), "invalid number at line 1 column 8");
  EXPECT_EQ(nodes_error(R"([{"x":"\q","id":"a","region":"eu"}])"), "invalid escape at line 1 column 9");
  EXPECT_EQ(nodes_error(R"([{"x":[1 2],"id":"a","region":"eu"}])"), "expected `,` or `]` at line 1 column 10");
  EXPECT_EQ(nodes_error(R"([{"x":{"k" 1},"id":"a","region":"eu"}])"), "expected `:` at line 1 column 12");
  // The input ends inside three open lists; column 32 is its last character.
  EXPECT_EQ(nodes_error(R"([{"id":"a","region":"eu","x":[[[)"), "EOF while parsing a list at line 1 column 32");
}

TEST(ConnectConfig, DecodesTheFieldsInAnyOrder) {
  auto config = decode_connect_config(
      R"({"mode_profile":"gaming","allowed_ips":"0.0.0.0/0","tunnel_ip":"10.8.0.2",)"
      R"("endpoint":"198.51.100.1:51820","server_public_key":"K=","extra":[1,{"a":null}]})");
  ASSERT_TRUE(config.ok()) << config.error().render();
  EXPECT_EQ(config->server_public_key, "K=");
  EXPECT_EQ(config->endpoint, "198.51.100.1:51820");
  EXPECT_EQ(config->tunnel_ip, "10.8.0.2");
  EXPECT_EQ(config->allowed_ips, "0.0.0.0/0");
  EXPECT_EQ(config->mode_profile, "gaming");
}

TEST(ConnectConfig, InvalidTypeMessagesNameWhatWasFound) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"true", "invalid type: boolean `true`, expected struct ConnectConfig at line 1 column 4"},
      {"-7", "invalid type: integer `-7`, expected struct ConnectConfig at line 1 column 2"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct ConnectConfig at line 1 column 4"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected struct ConnectConfig at line 1 column 4"},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct ConnectConfig at line 1 column 8)"},
      {R"("\u0001")", R"(invalid type: string "\u{1}", expected struct ConnectConfig at line 1 column 8)"},
      // A list or an object is named before it is read.
      {R"({"endpoint":[]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"endpoint":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error(c.text), c.message) << c.text;
}

TEST(ConnectConfig, RecordFaultsArePlacedWhereTheRecordEnds) {
  // A repeated key is reported at column 34, the closing quote of its second occurrence.
  EXPECT_EQ(connect_error(R"({"mode_profile":"a","mode_profile":"b"})"), "duplicate field `mode_profile` at line 1 column 34");
  // The closing white space and bracket count as read.
  EXPECT_EQ(connect_error("[\"k\",\"e\",\"t\",\"a\"  ]"), "invalid length 4, expected struct ConnectConfig with 5 elements at line 1 column 19");
  EXPECT_EQ(connect_error("{\n}\n"), "missing field `server_public_key` at line 2 column 1");
  // Column 22 is the bracket that follows the extra comma.
  EXPECT_EQ(connect_error(R"(["k","e","t","a","m",])"), "trailing comma at line 1 column 22");
}

TEST(NodeAnswer, IsWrittenWithAllThreeKeysInOrder) {
  // An absent endpoint_host is written as null rather than left out, and the keys come out as
  // endpoint_host, id, region, not in the field order used by json_vectors_test.
  EXPECT_EQ(write_json(to_json(NodeInfo{"n1", "eu", std::nullopt})), R"({"endpoint_host":null,"id":"n1","region":"eu"})");
  EXPECT_EQ(write_json(to_json(NodeInfo{"n\"2", "us", "h"})), R"({"endpoint_host":"h","id":"n\"2","region":"us"})");
}

}  // namespace
}  // namespace quorvel
