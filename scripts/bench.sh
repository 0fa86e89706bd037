#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs built from bench/*.cpp,
# then the scripts in bench/. Figures are medians of repetitions; the machine
# is shared, so compare within one run.
#
#   usage: scripts/bench.sh [BUILD_DIR] [FILTER]    (FILTER: a benchmark program name part)
set -uo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${1:-$root/build}
filter=${2:-}
status=0
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  [[ -z "$filter" || "$program" == *"$filter"* ]] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true || status=1
done
for script in "$root"/bench/*.sh; do
  [[ -z "$filter" || "$script" == *"$filter"* ]] || continue
  echo "== $(basename "$script")"
  bash "$script" "$build" || status=1
done
exit $status
