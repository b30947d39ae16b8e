#!/usr/bin/env bash
# The main job on its built-in default: a moving test pattern is encoded to JPEG XS and packed into VXLF
# frames; one worker paces them with `publish` into an SRT connection on 127.0.0.1, a second worker
# listens with `receive`, checks and decodes every frame (and shows it in a window when a display is
# present). Both summaries are printed; the demo fails unless both say ok, and the receiver judges its
# timing strictly (its default).
#   scripts/demo.sh BUILD [--size WxH] [--fps N] [--frames N] [--pictures N] [--warmup N] [--window auto|on|off]
#                         [--delay-ms D] [--jitter-ms J] [--loss PCT] [--reorder PCT] [--srt OPTIONS]
# --pictures distinct pictures are encoded and repeat in turn until --frames frames are sent.
# --delay-ms, --jitter-ms, --loss and --reorder put `orvane-xs-tool udp-relay` between the two workers,
# impairing both directions alike (so --delay-ms 10 is a round trip of 20 ms); --srt replaces the SRT
# options of both URLs.
set -euo pipefail
build=${1:-build/release}
shift || true
worker="$build/src/orvane-xs-worker"
tool="$build/tools/orvane-xs-tool/orvane-xs-tool"
size=1280x720
frames=90
pictures=""
fps=30
warmup=5
window=auto
relay_options=()
srt_options=""
while (($#)); do
  case "$1" in
    --size) size=$2 ;;
    --fps) fps=$2 ;;
    --frames) frames=$2 ;;
    --pictures) pictures=$2 ;;
    --warmup) warmup=$2 ;;
    --window) window=$2 ;;
    --delay-ms | --jitter-ms | --loss | --reorder) relay_options+=("$1" "$2") ;;
    --srt) srt_options=$2 ;;
    *) echo "demo: unknown option $1" >&2; exit 64 ;;
  esac
  shift 2
done
width=${size%x*}
height=${size#*x}
pictures=${pictures:-$((frames < 90 ? frames : 90))}
# Live SRT drops what arrives too late; a demo on a busy machine would rather wait for retransmissions,
# with buffers that hold a few seconds of a 1080p stream.
srt_options=${srt_options:-"tlpktdrop=0&latency=500000&rcvbuf=100000000&sndbuf=100000000"}

"$worker" --version

work=$(mktemp -d "${TMPDIR:-/tmp}/xs-demo-XXXXXX")
receiver_pid=""
relay_pid=""
cleanup() {
  local pid
  for pid in $receiver_pid $relay_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${XS_DEMO_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

# A free UDP port on loopback.
free_port() {
  local candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 20000))
    if ! ss -Hlun "sport = :$candidate" 2>/dev/null | grep -q .; then
      echo "$candidate"
      return 0
    fi
  done
  echo "demo: no free UDP port found" >&2
  exit 1
}
port=$(free_port)  # the SRT listener's
publish_port=$port
if ((${#relay_options[@]})); then
  publish_port=$(free_port)
  while ((publish_port == port)); do publish_port=$(free_port); done
fi

"$tool" pattern -o "$work/motion.yuv" --size "${width}x${height}" --frames "$pictures" --kind motion >/dev/null
"$tool" encode -i "$work/motion.yuv" -o "$work/motion.jxs" --size "${width}x${height}" --bpp 3 \
  --frames "$pictures" >/dev/null
rm -f "$work/motion.yuv"
"$tool" pack -i "$work/motion.jxs" -o "$work/motion.vxlf" --fps "$fps/1" --profile demo --frames "$frames" >/dev/null
echo "source: $frames frames ($pictures pictures in turn) of ${width}x${height} 4:2:2 10-bit at 3 bpp, $fps fps, $(stat -c %s "$work/motion.vxlf") bytes of VXLF"

render=false
if [[ $window == on || ( $window == auto && -n ${DISPLAY:-} ) ]]; then
  render=true
  # How the receiver's window will draw on this display: the tool's renderer makes the worker's choice
  # (the thread count is the tool's own; the worker's decoder takes its share of the cores first).
  "$tool" show --size 64x36 --kind bars --frames 1 --fps 0 2>&1 >/dev/null | sed 's/^orvane-xs-tool show: /window: /' || true
fi
cat >"$work/receive.json" <<JSON
{"inputUrl":"srt://127.0.0.1:$port?mode=listener&$srt_options","telemetryPath":"$work/receive.jsonl",
 "expectedFrames":$frames,"expectedDecodedFrames":$frames,"decodeJpegXs":true,"renderWindow":$render,
 "timingWarmupFrames":$warmup,"expectedWidth":$width,"expectedHeight":$height,"expectedPixelFormat":"yuv422p10le",
 "windowTitle":"orvane-xs-worker demo"}
JSON
cat >"$work/publish.json" <<JSON
{"inputPath":"$work/motion.vxlf","outputUrl":"srt://127.0.0.1:$publish_port?$srt_options","framePacing":true,
 "timingWarmupFrames":$warmup,"closeDelayMs":2000,"telemetryPath":"$work/publish.jsonl"}
JSON

"$worker" receive --bootstrap-json "$work/receive.json" >"$work/receive.out" 2>"$work/receive.err" &
receiver_pid=$!
for _ in $(seq 1 100); do
  if ss -Hlun "sport = :$port" 2>/dev/null | grep -q .; then break; fi
  sleep 0.05
done
if ((${#relay_options[@]})); then
  "$tool" udp-relay --listen "$publish_port" --to "$port" "${relay_options[@]}" >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  for _ in $(seq 1 100); do
    if ss -Hlun "sport = :$publish_port" 2>/dev/null | grep -q .; then break; fi
    sleep 0.05
  done
fi
publish_status=0
"$worker" publish --target-json "$work/publish.json" >"$work/publish.out" 2>"$work/publish.err" || publish_status=$?
receive_status=0
wait "$receiver_pid" || receive_status=$?
receiver_pid=""
if [[ -n $relay_pid ]]; then
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
fi

if [[ -f $work/relay.out ]]; then
  echo
  cat "$work/relay.err"
  echo "udp-relay datagrams: $(cat "$work/relay.out")"
fi
echo
echo "publish (file -> SRT caller, paced at $fps fps), exit $publish_status:"
cat "$work/publish.out" "$work/publish.err"
echo
echo "receive (SRT listener, decode$([[ $render == true ]] && echo ", window on $DISPLAY")), exit $receive_status:"
cat "$work/receive.out" "$work/receive.err"
echo
echo "telemetry of receive ($(wc -l <"$work/receive.jsonl") event lines), first lines:"
head -n 3 "$work/receive.jsonl"
if ((publish_status != 0 || receive_status != 0)); then
  echo "demo: not ok" >&2
  exit 1
fi
echo
echo "demo: ok"
