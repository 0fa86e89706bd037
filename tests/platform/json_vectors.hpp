// The JSON reader's reference cases: one row per line of json-vectors.tsv,
// "kind \t input as a JSON string \t expected". The expected outcome is
// "ok <compact value>" (records in field order) or "err <message>".
// The shared copy beside the repository is read when it is there; the copy
// under tests/data keeps the tests running without it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::test {

struct JsonVector {
  int line = 0;          // in the file, for the test's name
  std::string kind;      // value, state, nodes, connect
  std::string input;     // decoded from its JSON string form
  bool expect_ok = false;
  std::string expected;  // the compact value, or the error message
};

inline std::string json_vectors_path() {
  for (const char* candidate : {QUORVEL_SOURCE_DIR "/../shared/json-vectors.tsv",
                                QUORVEL_SOURCE_DIR "/tests/data/json-vectors.tsv"}) {
    if (std::ifstream(candidate).good()) return candidate;
  }
  return {};
}

// The rows of one kind. The file is decoded with a library parser, not with
// the reader under test.
inline std::vector<JsonVector> load_json_vectors(const std::string& kind) {
  std::vector<JsonVector> rows;
  std::ifstream file(json_vectors_path());
  std::string text;
  int line = 0;
  while (std::getline(file, text)) {
    ++line;
    if (line == 1 || text.empty()) continue;  // column names
    std::istringstream fields(text);
    JsonVector row;
    std::string input, expected;
    std::getline(fields, row.kind, '\t');
    std::getline(fields, input, '\t');
    std::getline(fields, expected);
    if (row.kind != kind) continue;
    row.line = line;
    row.input = nlohmann::json::parse(input).get<std::string>();
    row.expect_ok = expected.rfind("ok ", 0) == 0;
    row.expected = expected.substr(row.expect_ok ? 3 : 4);
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string json_vector_name(const testing::TestParamInfo<JsonVector>& info) {
  return "line" + std::to_string(info.param.line);
}

// Whether a compact value holds a floating-point number anywhere: for those
// only success matters, not how the number is printed back.
inline bool holds_float(const nlohmann::json& value) {
  if (value.is_number_float()) return true;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (holds_float(element)) return true;
    }
  }
  return false;
}

inline void PrintTo(const JsonVector& row, std::ostream* out) {
  *out << row.kind << " line " << row.line << ": " << nlohmann::json(row.input).dump();
}

}  // namespace quorvel::test
