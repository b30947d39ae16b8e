#!/usr/bin/env bash
# Relays a generated VXLF stream through a real SRT connection on 127.0.0.1: one publish paces the
# frames of a file into an SRT listener, a second publish calls it and writes what arrives into a file.
set -euo pipefail
build=${1:-build/release}
worker="$build/src/orvane-xs-worker"
sample="$build/tools/vxlf-sample/vxlf-sample"

"$worker" --version

work=$(mktemp -d "${TMPDIR:-/tmp}/xs-demo-XXXXXX")
sender_pid=""
cleanup() {
  if [[ -n $sender_pid ]]; then
    kill "$sender_pid" 2>/dev/null || true
    wait "$sender_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free UDP port on loopback for the SRT listener.
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! ss -Hlun "sport = :$candidate" 2>/dev/null | grep -q .; then
    port=$candidate
    break
  fi
done
if [[ -z $port ]]; then
  echo "demo: no free UDP port found" >&2
  exit 1
fi

# Two seconds of 1080p60 frames at the size of a 3 bit-per-pixel access unit (about 373 Mbit/s).
frames=120
"$sample" "$work/source.vxlf" --frames "$frames" --fps 60/1 --payload-bytes 777600
echo "source: $frames VXLF frames at 60 fps, $(stat -c %s "$work/source.vxlf") bytes"

cat >"$work/sender.json" <<EOF
{"inputPath":"$work/source.vxlf","outputUrl":"srt://127.0.0.1:$port?mode=listener","framePacing":true,
 "closeDelayMs":500,"telemetryPath":"$work/sender.jsonl"}
EOF
cat >"$work/receiver.json" <<EOF
{"inputUrl":"srt://127.0.0.1:$port","outputPath":"$work/received.vxlf","framePacing":true,
 "timingWarmupFrames":2,"telemetryPath":"$work/receiver.jsonl"}
EOF

"$worker" publish --target-json "$work/sender.json" >"$work/sender.out" 2>"$work/sender.err" &
sender_pid=$!
sleep 0.3
receiver_status=0
"$worker" publish --target-json "$work/receiver.json" >"$work/receiver.out" 2>"$work/receiver.err" || receiver_status=$?
sender_status=0
wait "$sender_pid" || sender_status=$?
sender_pid=""

echo
echo "sender   (file -> srt listener, exit $sender_status):"
cat "$work/sender.out" "$work/sender.err"
echo
echo "receiver (srt caller -> file, exit $receiver_status):"
cat "$work/receiver.out" "$work/receiver.err"
echo
if cmp -s "$work/source.vxlf" "$work/received.vxlf"; then
  echo "received file is byte-identical to the source"
else
  echo "received file differs from the source" >&2
  exit 1
fi
if ((sender_status != 0 || receiver_status != 0)); then
  exit 1
fi
