// The JSON reader beside nlohmann::json::parse on the same texts: one request
// line, and a control-server answer listing 1,000 nodes (read as generic
// values, and decoded straight into NodeInfo records).
#include "model/model.hpp"
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times this project's JSON reader, node decoder and writer against nlohmann::json on two fixed
// texts, both built once before any benchmark runs. The reader pair and the writer pair each get
// the same input, so each pair can be compared directly. The decode benchmark goes from text
// straight to node records instead of generic values.
const std::string kRequestLine =
    R"({"cmd":"login","username":"alice@example.com","password":"correct horse battery staple"})";

// Builds a JSON array of `count` node objects. For example, i = 1 gives id "node-1", region
// "eu-central-1", host "n1.vpn.example.net" and load 0.1, while i = 50 gives load "0.50".
std::string node_list(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += R"({"id":"node-)" + std::to_string(i) + R"(","region":"eu-central-)" + std::to_string(i % 7) + '"';
    // Every node whose index is divisible by 3 has no endpoint_host, so the list mixes records
    // that have the optional member with records that lack it.
    if (i % 3 != 0) text += R"(,"endpoint_host":"n)" + std::to_string(i) + R"(.vpn.example.net")";
    text += R"(,"load":0.)" + std::to_string(i % 100) + "}";
  }
  return text + "]";
}

const std::string kNodeList = node_list(1000);

void read_with_quorvel(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = quorvel::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  // Reporting bytes makes throughput comparable between the 1,000-node list and the short request
  // line.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void read_with_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RequestLine_Quorvel(benchmark::State& state) { read_with_quorvel(state, kRequestLine); }
void BM_RequestLine_Nlohmann(benchmark::State& state) { read_with_nlohmann(state, kRequestLine); }
void BM_NodeList_Quorvel(benchmark::State& state) { read_with_quorvel(state, kNodeList); }
void BM_NodeList_Nlohmann(benchmark::State& state) { read_with_nlohmann(state, kNodeList); }

void BM_NodeList_DecodeNodes(benchmark::State& state) {
  for (auto _ : state) {
    auto nodes = quorvel::decode_nodes(kNodeList);
    // On a decode failure, the rendered error text becomes the skip message.
    if (!nodes) state.SkipWithError(nodes.error().render().c_str());
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kNodeList.size()));
}

// Writing an answer: write_json beside nlohmann's dump.
void BM_WriteNodesAnswer_Quorvel(benchmark::State& state) {
  // The text is parsed once, outside the loop, so only the writing is timed, and both writers get
  // the same nlohmann value.
  const auto value = nlohmann::json::parse(kNodeList);
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::write_json(value));
}
void BM_WriteNodesAnswer_Nlohmann(benchmark::State& state) {
  const auto value = nlohmann::json::parse(kNodeList);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}

BENCHMARK(BM_RequestLine_Quorvel);
BENCHMARK(BM_RequestLine_Nlohmann);
BENCHMARK(BM_NodeList_Quorvel);
BENCHMARK(BM_NodeList_Nlohmann);
BENCHMARK(BM_NodeList_DecodeNodes);
BENCHMARK(BM_WriteNodesAnswer_Quorvel);
BENCHMARK(BM_WriteNodesAnswer_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
