#!/usr/bin/env bash
# The link through impaired networks: the demo's publish -> SRT -> receive, through `orvane-xs-tool
# udp-relay` with a 20 ms round trip, no loss, 1 % and 5 % loss each way, and 25 % reordering, for each
# set of SRT options below; prints one Markdown table row per run.
#   scripts/impaired-links.sh BUILD [--size WxH] [--fps N] [--frames N]
# Needs what `./run.sh link` needs (a built tree; DISPLAY is not used: the window stays off).
set -uo pipefail
build=${1:-build/release}
shift || true
size=1920x1080
fps=60
frames=600
while (($#)); do
  case "$1" in
    --size) size=$2 ;;
    --fps) fps=$2 ;;
    --frames) frames=$2 ;;
    *) echo "impaired-links: unknown option $1" >&2; exit 64 ;;
  esac
  shift 2
done

buffers="rcvbuf=100000000&sndbuf=100000000"
srt_sets=(
  "tlpktdrop=0&latency=500000&$buffers"
  "tlpktdrop=0&latency=200000&$buffers"
  "tlpktdrop=1&latency=200000&$buffers"
  "tlpktdrop=1&latency=500000&$buffers"
)
impairments=("--delay-ms 10" "--delay-ms 10 --loss 1" "--delay-ms 10 --loss 5" "--delay-ms 10 --reorder 25")

number() { grep -o "\"$1\":[-0-9.a-z]*" | head -n 1 | cut -d: -f2; }
text() { grep -o "\"$1\":\"[^\"]*\"" | head -n 1 | cut -d'"' -f4; }

echo "| stream | network (each way) | SRT options | frames received / decoded of $frames | receiver gaps | publish | receive | slowest frame interval at the receiver | datagrams lost / reordered (forward) |"
echo "|---|---|---|---|---|---|---|---|---|"
for srt in "${srt_sets[@]}"; do
  for impairment in "${impairments[@]}"; do
    # shellcheck disable=SC2086
    output=$(scripts/demo.sh "$build" --size "$size" --fps "$fps" --frames "$frames" --pictures 8 --warmup 30 \
      --window off --srt "$srt" $impairment 2>&1)
    publish=$(grep -A1 '^publish (' <<<"$output" | tail -n 1)
    receive=$(grep -A1 '^receive (' <<<"$output" | tail -n 1)
    relay=$(grep '^udp-relay datagrams' <<<"$output")
    received=$(number framesReceived <<<"$receive")
    decoded=$(number decodedFrames <<<"$receive")
    gaps=$(number gapFrames <<<"$receive")
    slowest=$(number maxReceiveInterFrameUs <<<"$receive")
    publish_verdict=$(number ok <<<"$publish")
    receive_verdict=$(number ok <<<"$receive")
    publish_error=$(text firstError <<<"$publish")
    receive_error=$(text firstError <<<"$receive")
    [[ -z $publish && -n $(grep 'orvane-xs-worker error' <<<"$output") ]] && publish_error="failed"
    if [[ $receive_verdict == false && -z $receive_error ]]; then
      # Every frame arrived, but the receiver's strict timing verdict failed: which of its budgets.
      receive_error="timing: $(grep -o '"[a-zA-Z]*Over[a-zA-Z0-9]*":[1-9][0-9]*' <<<"$receive" | tr -d '"' | paste -sd ' ')"
    fi
    dropped=$(sed 's/.*"forward":{[^}]*"dropped":\([0-9]*\).*/\1/' <<<"$relay")
    reordered=$(sed 's/.*"forward":{[^}]*"reordered":\([0-9]*\).*/\1/' <<<"$relay")
    echo "| ${size}p$fps | ${impairment//--/} | ${srt%%&rcvbuf*} | ${received:-0} / ${decoded:-0} | ${gaps:--} |" \
      "${publish_verdict:-failed}${publish_error:+: $publish_error} | ${receive_verdict:-failed}${receive_error:+: $receive_error} |" \
      "$(((${slowest:-0} + 500) / 1000)) ms | ${dropped:-?} / ${reordered:-?} |"
  done
done
