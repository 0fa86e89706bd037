// Every "value" row of the reference cases, through parse_json and back out
// through write_json.
#include "platform/json.hpp"
#include "platform/json_vectors.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::JsonVector;

// One test instance per "value" row, loaded when the suite is instantiated.
class JsonValueVectors : public testing::TestWithParam<JsonVector> {};

TEST_P(JsonValueVectors, ParsesAsTheReferenceReaderDoes) {
  const JsonVector& row = GetParam();
  Result<Json> parsed = parse_json(row.input);
  // Rows expected to fail must produce exactly the reference message, with no cause chain behind
  // it.
  if (!row.expect_ok) {
    ASSERT_FALSE(parsed.ok()) << "parsed as " << write_json(*parsed);
    EXPECT_EQ(parsed.error().render(), row.expected);
    EXPECT_EQ(parsed.error().cause(), nullptr);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().render();
  // Rows whose expected value holds a float only have to parse. All others must write back
  // byte-identical to the expected compact text.
  if (!test::holds_float(nlohmann::json::parse(row.expected))) {
    EXPECT_EQ(write_json(*parsed), row.expected);
  }
}

// Names each instance "line<N>" after its line in the TSV.
INSTANTIATE_TEST_SUITE_P(Reference, JsonValueVectors, testing::ValuesIn(test::load_json_vectors("value")),
                         test::json_vector_name);

// Without this check, a missing file would yield zero parameterised instances and no failing test.
TEST(JsonVectorsFile, IsFoundAndHoldsEveryKind) {
  ASSERT_FALSE(test::json_vectors_path().empty());
  for (const char* kind : {"value", "state", "nodes", "connect"}) {
    EXPECT_FALSE(test::load_json_vectors(kind).empty()) << kind;
  }
}

}  // namespace
}  // namespace quorvel
