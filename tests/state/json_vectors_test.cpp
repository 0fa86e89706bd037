// Every "state" row of the reference cases, through decode_client_state and
// back out through encode_client_state (field order, as the file is written).
#include "platform/json_vectors.hpp"
#include "state/state.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::JsonVector;

class ClientStateVectors : public testing::TestWithParam<JsonVector> {};

TEST_P(ClientStateVectors, DecodesAsTheReferenceReaderDoes) {
  const JsonVector& row = GetParam();
  Result<ClientState> decoded = decode_client_state(row.input);
  if (!row.expect_ok) {
    ASSERT_FALSE(decoded.ok()) << "decoded as " << encode_client_state(*decoded);
    EXPECT_EQ(decoded.error().render(), row.expected);
    return;
  }
  ASSERT_TRUE(decoded.ok()) << decoded.error().render();
  EXPECT_EQ(encode_client_state(*decoded), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Reference, ClientStateVectors, testing::ValuesIn(test::load_json_vectors("state")),
                         test::json_vector_name);

}  // namespace
}  // namespace quorvel
