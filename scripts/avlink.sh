#!/usr/bin/env bash
# The live AV check: `publish-av` captures a 1920x1080 screen that `orvane-xs-tool paint-screen` changes
# every frame, and a tone played into the sink xs_sink_a, and sends 1080p AV packets over SRT on 127.0.0.1
# to `orvane-xs-tool av-listen`, which checks the stream and watches the worker from outside. After the
# given seconds of publishing the script writes STOP. It prints the packets of each kind, repeats, how late
# video packets arrived for their presentation times, and the worker's CPU per video frame by thread; it
# fails when the worker fails, the listener sees a sequence gap, the stream is not ok, or the listener did
# not receive every packet the worker sent.
#   scripts/avlink.sh BUILD [--seconds N] [--fps N] [--bpp N] [--size WxH] [--to av-listen|receive-av]
#                           [--signal paint|sync]
# With a --size other than 1920x1080 the screen is a private X server of that size.
# With --to receive-av the stream goes to a `receive-av` worker instead, which plays the audio on xs_sink_b
# and shows the pictures in its window on a second private X server; both workers get STOP together and
# both end lines are printed. There the screen and sink carry `orvane-xs-tool sync-source`'s flash and beep
# instead (--signal sync, the default with receive-av), and `orvane-xs-tool sync-meter` watches the
# receiver's window and xs_sink_b: how late each picture was shown against its audio, and how long each took
# from the source's screen and sink to the receiver's, measured from outside both workers.
# DISPLAY must be a screen the painter may take over and PULSE_SERVER a sound server with xs_sink_a, as
# `./run.sh avlink` provides.
set -euo pipefail
build=${1:-build/release}
shift || true
worker="$build/src/orvane-xs-worker"
tool="$build/tools/orvane-xs-tool/orvane-xs-tool"
seconds=60
fps=30
bpp=3
to=av-listen
size=1920x1080
signal=""
while (($#)); do
  case "$1" in
    --seconds) seconds=$2 ;;
    --fps) fps=$2 ;;
    --bpp) bpp=$2 ;;
    --to) to=$2 ;;
    --size) size=$2 ;;
    --signal) signal=$2 ;;
    *) echo "avlink: unknown option $1" >&2; exit 64 ;;
  esac
  shift 2
done
if [[ $to != av-listen && $to != receive-av ]]; then
  echo "avlink: --to is av-listen or receive-av" >&2
  exit 64
fi
if [[ ! $size =~ ^([0-9]+)x([0-9]+)$ ]] || ((BASH_REMATCH[1] < 64 || BASH_REMATCH[2] < 64)); then
  echo "avlink: --size is WIDTHxHEIGHT, at least 64x64" >&2
  exit 64
fi
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}
signal=${signal:-$([[ $to == receive-av ]] && echo sync || echo paint)}
if [[ $signal != paint && $signal != sync ]] || [[ $signal == sync && $to != receive-av ]]; then
  echo "avlink: --signal is paint, or sync with --to receive-av" >&2
  exit 64
fi
if ((seconds < 4)); then
  echo "avlink: --seconds must be at least 4" >&2
  exit 64
fi
# A 1080p stream is too much for live SRT's defaults: no dropping of late packets, room for a few seconds
# in both buffers, and a close that lingers until the last packet is out.
srt_options="tlpktdrop=0&latency=500000&rcvbuf=100000000&sndbuf=100000000"

work=$(mktemp -d "${TMPDIR:-/tmp}/xs-avlink-XXXXXX")
background=()
cleanup() {
  local pid
  for pid in "${background[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${XS_AVLINK_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "avlink: not ok: $*" >&2
  exit 1
}
# Waits up to $2 tenths of a second for process $1 to end.
wait_for_exit() {
  local tries=0
  while kill -0 "$1" 2>/dev/null; do
    tries=$((tries + 1))
    if ((tries > $2)); then return 1; fi
    sleep 0.1
  done
}
# The first number named $1 in file $2 (the listener's line holds the worker's CPU interval further on).
field() { grep -o "\"$1\":[0-9]*" "$2" | head -n 1 | cut -d: -f2; }

# Starts a private Xvfb of screen $1 and sets the variable named $2 to its display number.
start_xvfb() {
  local fifo="$work/display-$2" number
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset 3>"$fifo" >>"$work/xvfb.log" 2>&1 &
  background+=($!)
  read -r -t 10 number <"$fifo" || fail "an X server for $1 did not start"
  printf -v "$2" '%s' "$number"
}

"$worker" --version
if [[ $size != 1920x1080 ]]; then
  start_xvfb "${size}x30" publisher_display
  export DISPLAY=":$publisher_display"
fi
displays=$("$worker" displays) || fail "no display: $displays"
monitor=$(sed -n 's/.*"displays":\[{\([^}]*\)}.*/\1/p' <<<"$displays")
if [[ $monitor != *"\"captureWidth\":$width,\"captureHeight\":$height"* ]]; then
  fail "the publisher's screen must be one ${size} monitor, not $displays"
fi

port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! ss -Hlun "sport = :$candidate" 2>/dev/null | grep -q .; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "no free UDP port"

if [[ $signal == paint ]]; then
  # The program audio: a 1 kHz square wave at -18 dBFS, 16-bit stereo, for longer than the run.
  period=""
  for _ in {1..24}; do period+='\x00\x10\x00\x10'; done
  for _ in {1..24}; do period+='\x00\xf0\x00\xf0'; done
  for _ in {1..1000}; do printf "$period"; done >"$work/second.s16"
  for _ in $(seq 1 $((seconds + 60))); do cat "$work/second.s16"; done >"$work/tone.s16"
  pacat --playback --device=xs_sink_a --format=s16le --rate=48000 --channels=2 --latency-msec=20 "$work/tone.s16" &
  background+=($!)
  "$tool" paint-screen --fps "$fps" --seconds $((seconds + 60)) >"$work/paint.json" &
else
  # A flash on the whole screen and a beep on xs_sink_a every 2 s, aligned by the sink's clock: the link's
  # own latency (SRT's 500 ms and the pipeline) stays under half a period, so that each flash the meter
  # sees is paired with the source's flash that made it.
  "$tool" sync-source --sink xs_sink_a --area screen --period-ms 2000 --seconds $((seconds + 60)) \
    >"$work/source.jsonl" \
    2>"$work/source.err" &
fi
painter_pid=$!
background+=("$painter_pid")
# The X server and the sound server settle into their steady work (the screen's first paint faults in its
# memory, an idle sink switches to short blocks) before the workers start against their 100 ms bounds.
sleep 2

generation=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
expires=$(($(date +%s%3N) + (seconds + 600) * 1000))
if [[ $to == av-listen ]]; then
  # The worker's CPU is read from 2 s after the first video packet to 1 s before STOP.
  cpu_from=$((2 * fps))
  cpu_to=$(((seconds - 1) * fps))
  "$tool" av-listen --url "srt://127.0.0.1:$port?mode=listener&$srt_options" --worker-pid-file "$work/worker.pid" \
    --cpu-video-packets "$cpu_from:$cpu_to" >"$work/listen.json" 2>"$work/listen.err" &
  listener_pid=$!
else
  # The receiver's window goes to a screen of its own, so that the capture does not film it.
  start_xvfb 1920x1080x24 receiver_display
  cat >"$work/bootstrap.json" <<JSON
{"inputUrl":"srt://127.0.0.1:$port?mode=listener&$srt_options","audioEndpointId":"xs_sink_b",
 "expectedGeneration":"$generation","expectedProfileId":"avlink","expectedWidth":$width,"expectedHeight":$height,
 "expectedFpsNumerator":$fps,"expectedFpsDenominator":1,"expiresAtEpochMs":$expires}
JSON
  mkfifo "$work/receiver-control"
  exec {receiver_control}<>"$work/receiver-control"
  DISPLAY=":$receiver_display" "$worker" receive-av --bootstrap-json "$work/bootstrap.json" \
    <"$work/receiver-control" >"$work/receive.out" 2>"$work/receive.err" &
  listener_pid=$!
fi
background+=("$listener_pid")
for _ in $(seq 1 100); do
  if ss -Hlun "sport = :$port" 2>/dev/null | grep -q .; then break; fi
  sleep 0.05
done

bitrate=$((width * height * bpp * fps))
cat >"$work/target.json" <<JSON
{"outputUrl":"srt://127.0.0.1:$port?linger=2&$srt_options","profileId":"avlink","sourceGeneration":"$generation",
 $monitor,"width":$width,"height":$height,"fpsNumerator":$fps,"fpsDenominator":1,"bitrateBps":$bitrate,
 "pixelFormat":"yuv422p10le","audioEndpointId":"xs_sink_a","audioFlow":"render-loopback","expiresAtEpochMs":$expires}
JSON

# STOP travels through a pipe that the script holds open.
mkfifo "$work/control"
exec {control}<>"$work/control"
"$worker" publish-av --target-json "$work/target.json" <"$work/control" >"$work/publish.out" 2>"$work/publish.err" &
worker_pid=$!
background+=("$worker_pid")
echo "$worker_pid" >"$work/worker.pid"
if [[ $signal == paint ]]; then
  signal_text="screen $DISPLAY repainted at $fps fps, a 1 kHz tone into xs_sink_a"
else
  signal_text="screen $DISPLAY and xs_sink_a carrying sync-source's flash and beep every 2 s"
fi
echo "avlink: publish-av for $seconds s at ${size}p$fps, $bpp bpp ($bitrate bit/s), $signal_text, SRT to $to on 127.0.0.1:$port"

tries=0
until grep -q '"program-av-publishing"' "$work/publish.out"; do
  tries=$((tries + 1))
  if ! kill -0 "$worker_pid" 2>/dev/null || ((tries > 100)); then
    cat "$work/publish.out" "$work/publish.err" >&2
    fail "the worker did not start publishing"
  fi
  sleep 0.1
done
meter_pid=""
if [[ $signal == sync ]]; then
  # The meter ends on its own a second before STOP, with its summary.
  DISPLAY=":$receiver_display" "$tool" sync-meter --sink xs_sink_b --window "Vexlor Program Review" \
    --period-ms 2000 --source-log "$work/source.jsonl" --seconds $((seconds - 1)) --plot "$work/offsets.png" \
    >"$work/meter.jsonl" 2>"$work/meter.err" &
  meter_pid=$!
  background+=("$meter_pid")
fi
for _ in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$worker_pid" 2>/dev/null || break
done
# The publisher first: a receiver that goes first ends the publisher's connection under it.
printf 'STOP\n' >&"$control"
if [[ $to == receive-av ]]; then printf 'STOP\n' >&"$receiver_control"; fi

worker_status=0
wait_for_exit "$worker_pid" 100 || fail "the worker did not end within 10 s of STOP"
wait "$worker_pid" || worker_status=$?
listener_status=0
wait_for_exit "$listener_pid" 100 || fail "the $to did not end within 10 s of the worker"
wait "$listener_pid" || listener_status=$?
kill -TERM "$painter_pid" 2>/dev/null || true
wait "$painter_pid" 2>/dev/null || true
meter_status=0
if [[ -n $meter_pid ]]; then
  kill -INT "$meter_pid" 2>/dev/null || true
  wait "$meter_pid" 2>/dev/null || meter_status=$?
fi
exec {control}>&-

echo
echo "publish-av, exit $worker_status:"
cat "$work/publish.out" "$work/publish.err"
echo
if [[ $to == av-listen ]]; then
  echo "av-listen, exit $listener_status:"
  cat "$work/listen.err" "$work/listen.json"
else
  echo "receive-av, exit $listener_status:"
  cat "$work/receive.out" "$work/receive.err"
fi
echo
if [[ $signal == paint ]]; then
  echo "paint-screen: $(cat "$work/paint.json")"
else
  echo "sync-source: $(tail -n 1 "$work/source.jsonl")"
  echo "sync-meter (exit $meter_status; audio minus video of each pair, and glass-to-glass latency):"
  grep -v '^{"pair"' "$work/meter.jsonl" | grep -v '^{"ready"' || true
  tail -n 3 "$work/meter.err"
  if [[ -n ${XS_AVLINK_KEEP:-} ]]; then echo "offset per pair: $work/offsets.png"; fi
fi
echo

((worker_status == 0)) || fail "the worker failed"
if [[ $to == receive-av ]]; then
  ((listener_status == 0)) || fail "the receiver failed"
  grep -q '"mediaObserved":true' "$work/receive.out" || fail "the receiver did not show and play both media"
  echo "avlink: ok"
  exit 0
fi
((listener_status == 0)) || fail "the stream was not ok"
for kind in audioPackets videoPackets; do
  sent=$(field "$kind" "$work/publish.out")
  received=$(field "$kind" "$work/listen.json")
  [[ -n $sent && $sent == "$received" ]] || fail "the worker sent ${sent:-?} $kind, the listener received $received"
done
echo "avlink: ok"
