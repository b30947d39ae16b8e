#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for the given seconds, growing its corpus in place.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
for binary in build/fuzz/fuzz/fuzz_*; do
  [[ -x $binary ]] || continue
  name=$(basename "$binary")
  name=${name#fuzz_}
  mkdir -p "fuzz/corpus/$name"
  echo "== $name for ${seconds}s"
  "$binary" -max_total_time="$seconds" -print_final_stats=1 "fuzz/corpus/$name" 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' || true
done
