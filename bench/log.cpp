// The logger's per-event cost: the filter decision (taken for every event,
// shown or not) and the formatting of a shown line.
#include "platform/log_filter.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace quorvel::log;

void BM_FilterDecision(benchmark::State& state) {
  auto filter = Filter::parse("warn,quorveld=info,quorveld::rpc=debug,hyper=off");
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->enabled(Level::debug, "quorveld::rpc::connection"));
    benchmark::DoNotOptimize(filter->enabled(Level::trace, "curl"));
  }
}
BENCHMARK(BM_FilterDecision);

void BM_FormatLine(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_line(Level::info, "quorveld", "quorveld listening on /run/quorvel/quorveld.sock",
                                         Clock::now(), colour));
  }
}
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
