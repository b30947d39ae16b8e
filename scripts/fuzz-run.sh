#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz build.
#   scripts/fuzz-run.sh [seconds]         every target for the given seconds (60), growing its corpus in place
#   scripts/fuzz-run.sh --campaign [options]
#       every target until it has run a number of inputs; only new inputs that add coverage are merged
#       into fuzz/corpus/<name>. Prints per target: executions, executions per second, cov and ft from
#       libFuzzer's final stats, and any finding (its reproducer is kept under build/fuzz/findings).
#       --runs N        executions per target (10000000)
#       --seconds N     stop a target after N seconds instead, for a quick measure of its speed
#       --target NAME   only this target (repeatable), e.g. --target vxlf_scanner
set -euo pipefail
cd "$(dirname "$0")/.."

# The longest input libFuzzer may make for a target: long enough for several frames, packets or a small
# picture's codestream, short enough that a run costs what its paths cost rather than what copying and
# checksumming kilobytes costs. Seeds longer than this are cut to it when read.
max_len() {
  case $1 in
    vxlf_scanner) echo 2048 ;;
    av_assembler) echo 4096 ;;
    jpegxs_decoder) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# Fuzzing only: a smaller quarantine than ASan's 256 MiB still holds every block a run frees, while the
# allocator reuses warm memory instead of faulting in fresh pages on most runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

binaries() {
  for binary in build/fuzz/fuzz/fuzz_*; do
    [[ -x $binary ]] && echo "$binary"
  done
}

timed() {
  local seconds=${1:-60}
  for binary in $(binaries); do
    local name
    name=$(basename "$binary")
    name=${name#fuzz_}
    mkdir -p "fuzz/corpus/$name"
    echo "== $name for ${seconds}s"
    "$binary" -max_total_time="$seconds" -max_len="$(max_len "$name")" -print_final_stats=1 "fuzz/corpus/$name" 2>&1 |
      grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' || true
  done
}

# The value of a libFuzzer "stat::<key>: value" line, or of "<key>: value" on its final DONE line.
fuzz_stat() { grep -E "^stat::$1:" "$2" | tail -1 | awk '{print $2}'; }
done_field() { grep -E '^#[0-9]+[[:space:]]+DONE' "$2" | tail -1 | grep -oE "$1: [0-9]+" | awk '{print $2}'; }

campaign() {
  local runs=10000000 seconds="" targets=()
  while (($#)); do
    case $1 in
      --runs) runs=$2; shift 2 ;;
      --seconds) seconds=$2; shift 2 ;;
      --target) targets+=("$2"); shift 2 ;;
      *) echo "unknown campaign option: $1" >&2; exit 2 ;;
    esac
  done
  local findings=build/fuzz/findings
  mkdir -p "$findings"
  # Global: the exit trap runs after this function has returned.
  campaign_work=$(mktemp -d /tmp/xs-fuzz-campaign-XXXXXX)
  local work=$campaign_work
  trap 'rm -rf "$campaign_work"' EXIT
  local limit=(-runs="$runs")
  if [[ -n $seconds ]]; then limit=(-max_total_time="$seconds"); fi

  local failed=0 summary=()
  for binary in $(binaries); do
    local name
    name=$(basename "$binary")
    name=${name#fuzz_}
    if ((${#targets[@]})) && [[ " ${targets[*]} " != *" $name "* ]]; then continue; fi
    local corpus=fuzz/corpus/$name fresh=$work/$name log=$work/$name.log
    mkdir -p "$corpus" "$fresh"
    echo "== $name: ${seconds:+${seconds}s}${seconds:-$runs runs}" >&2
    # New inputs land in the scratch directory; the checked-in corpus is only read while fuzzing.
    local status=0
    "$binary" "${limit[@]}" -max_len="$(max_len "$name")" -print_final_stats=1 -artifact_prefix="$findings/$name-" \
      "$fresh" "$corpus" \
      >"$log" 2>&1 || status=$?
    local finding=none
    if ((status != 0)); then
      finding=$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|deadly signal|Test unit written to' "$log" || echo "exit $status")
      grep -E 'Test unit written to' "$log" >&2 || true
      failed=1
    else
      # Keep only what adds coverage over the corpus as it stands.
      local before
      before=$(find "$corpus" -type f | wc -l)
      "$binary" -merge=1 -max_len="$(max_len "$name")" "$corpus" "$fresh" >"$work/$name.merge.log" 2>&1
      local after
      after=$(find "$corpus" -type f | wc -l)
      finding="none, $((after - before)) corpus entries added"
    fi
    summary+=("$(printf '%-16s %12s %10s %6s %7s  %s' "$name" "$(fuzz_stat number_of_executed_units "$log")" \
      "$(fuzz_stat average_exec_per_sec "$log")" "$(done_field cov "$log")" "$(done_field ft "$log")" "$finding")")
  done
  printf '%-16s %12s %10s %6s %7s  %s\n' target executions exec/s cov ft finding
  printf '%s\n' "${summary[@]}"
  return "$failed"
}

if [[ ${1:-} == --campaign ]]; then
  shift
  campaign "$@"
else
  timed "${1:-60}"
fi
