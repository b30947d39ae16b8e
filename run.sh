#!/usr/bin/env bash
# The two set-up commands of a fresh Debian 12 machine, and the developer commands beside them.
#   ./run.sh demo            install what is missing, build, run the main job on its built-in default
#   ./run.sh test            install what is missing, build, run the whole suite with its services
#   ./run.sh asan | tsan     the suite under a sanitizer preset
#   ./run.sh fuzz [seconds]  run every fuzz target for real
#   ./run.sh fuzz --campaign [--runs N] [--seconds N] [--target NAME]
#                            every target to N executions (10 million), merging new coverage into its corpus;
#                            prints executions, exec/s, cov, ft and any finding per target
#   ./run.sh bench           build and run the benchmarks
#   ./run.sh link [options]  the live 1080p60 check: 600 frames paced over SRT into a strict receiver that
#                            decodes and shows them (a private Xvfb when there is no display);
#                            options as scripts/demo.sh takes them, e.g. --window off
#   ./run.sh avlink [options] the live publish-av check: 60 s of 1080p30 from a private screen repainted every
#                            frame and a tone in xs_sink_a, over SRT into av-listen; prints packets, repeats,
#                            cadence lateness and the worker's CPU per frame by thread (scripts/avlink.sh:
#                            --seconds N, --fps N, --bpp N, --to receive-av for a receiving worker)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavutil-dev libswscale-dev libsrt-gnutls-dev libdeflate-dev
  libsdl2-dev libgl-dev libx11-dev libxrandr-dev libxext-dev libxdamage-dev libxfixes-dev libpulse-dev libpng-dev
  libgl1-mesa-dri xvfb x11-xserver-utils iproute2 pulseaudio pulseaudio-utils
)

log() { printf '%s\n' "$*" >&2; }

ensure_packages() {
  local missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return
  fi
  local sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      log "run.sh: ${#missing[@]} Debian packages it needs are not installed: ${missing[*]}"
      log "run.sh: run it as root, or as a user who may use sudo, or have root install them first:"
      log "  apt-get install --no-install-recommends ${missing[*]}"
      exit 1
    fi
    sudo="sudo"
  fi
  log "Installing ${#missing[@]} Debian packages (a few minutes): ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() {
  local preset=$1
  local targets=()
  if (($# > 1)); then targets=(--target "${@:2}"); fi
  if [[ ! -f build/$preset/build.ninja ]]; then
    log "Configuring build/$preset"
    if ! cmake --preset "$preset" >"build-$preset.log" 2>&1; then
      cat "build-$preset.log" >&2
      exit 1
    fi
    rm -f "build-$preset.log"
  fi
  # The phase is named once Ninja has counted its steps (after any re-run of CMake, which it numbers
  # apart); an up-to-date build says nothing.
  local jobs log="build-$preset.log" announced=0 status=0
  jobs=$(nproc)
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}" >"$log" 2>&1 &
  local pid=$!
  announce_steps() {
    local steps
    steps=$(grep -v -e 'Re-checking globbed' -e 'Re-running CMake' "$log" 2>/dev/null |
      sed -n 's|^\[[0-9]*/\([0-9]*\)\].*|\1|p' | head -n 1 || true)
    if [[ -n $steps ]]; then
      log "Building build/$preset: $steps steps (a few minutes from scratch)"
      announced=1
    fi
  }
  while ((announced == 0)) && kill -0 "$pid" 2>/dev/null; do
    announce_steps
    sleep 0.5
  done
  wait "$pid" || status=$?
  if ((announced == 0)); then announce_steps; fi
  if ((status != 0)); then
    grep -v '^\[' "$log" | head -200 >&2
    exit 1
  fi
  rm -f "build-$preset.log"
}

# Services the suite talks to; each is stopped by its pid when the script exits.
service_pids=()
stop_services() {
  for pid in "${service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "${XS_SERVICE_DIR:-}" ]]; then rm -rf "$XS_SERVICE_DIR"; fi
}

start_services() {
  XS_SERVICE_DIR=$(mktemp -d /tmp/xs-services-XXXXXX)
  export XS_SERVICE_DIR
  trap stop_services EXIT

  # A 10-bit X display for the window tests; -displayfd picks a free display number.
  local fifo="$XS_SERVICE_DIR/display"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x30 -nolisten tcp -noreset 3>"$fifo" >"$XS_SERVICE_DIR/xvfb.log" 2>&1 &
  service_pids+=($!)
  local number
  if read -r -t 10 number <"$fifo"; then
    export DISPLAY=":$number"
    export XS_TEST_DISPLAY_DEPTH=30
  else
    log "Xvfb did not start; window tests will be skipped"
  fi

  # A private PulseAudio server with 48 kHz float32 stereo null devices: two sinks and a source. Without
  # memfd: PulseAudio 16 can abort when a monitor reader is handed a client's memfd-backed blocks.
  local pulse="$XS_SERVICE_DIR/pulse"
  mkdir -p "$pulse/runtime" "$pulse/home"
  chmod 700 "$pulse/runtime"
  local socket="$pulse/runtime/native"
  HOME="$pulse/home" XDG_RUNTIME_DIR="$pulse/runtime" PULSE_RUNTIME_PATH="$pulse/runtime" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit --high-priority=yes --realtime=yes \
    --enable-memfd=no \
    -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
    -L "module-null-sink sink_name=xs_sink_a sink_properties=device.description=XsSinkA norewinds=1 rate=48000 format=float32le channels=2" \
    -L "module-null-sink sink_name=xs_sink_b sink_properties=device.description=XsSinkB norewinds=1 rate=48000 format=float32le channels=2" \
    -L "module-null-source source_name=xs_source_a description=XsSourceA rate=48000 format=float32le channels=2" \
    >"$XS_SERVICE_DIR/pulse.log" 2>&1 &
  service_pids+=($!)
  export PULSE_SERVER="unix:$socket"
  local tries=0
  until pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if ((tries > 50)); then
      log "PulseAudio did not start; audio tests will be skipped"
      unset PULSE_SERVER
      break
    fi
    sleep 0.1
  done
  # An idle null sink renders in 2-second blocks; a low-latency reader on each monitor keeps the suite's
  # sinks running in small ones, as a desktop's sound usually is.
  if [[ -n "${PULSE_SERVER:-}" ]]; then
    local monitor
    for monitor in xs_sink_a.monitor xs_sink_b.monitor; do
      parec -d "$monitor" --latency-msec=10 >/dev/null 2>&1 &
      service_pids+=($!)
    done
    # A fresh sink is still in its first long block; the suite starts once every sink runs in small ones.
    tries=0
    while pactl list sinks | grep -Eq 'Latency: [0-9]{6,} usec'; do
      tries=$((tries + 1))
      if ((tries > 40)); then break; fi
      sleep 0.1
    done
  fi
}

run_suite() {
  local preset=$1
  start_services
  log "Testing with the suite's services: DISPLAY=${DISPLAY:-none} PULSE_SERVER=${PULSE_SERVER:-none}"
  local status=0
  ctest --preset "$preset" -j "$(nproc)" --timeout 600 -LE audio-server "${@:2}" || status=$?
  # The tests that hold real audio to its 100 ms bounds on the real sound server. A shared virtual
  # machine pauses all of its threads for about 100 ms now and then (more often right after a build has
  # used up its CPU share), which such a test rightly reports as a failure; each gets three attempts.
  ctest --preset "$preset" --timeout 600 -L audio-server --repeat until-pass:3 "${@:2}" || status=$?
  return "$status"
}

command=${1:-}
case "$command" in
  demo)
    ensure_packages
    build release
    exec scripts/demo.sh build/release
    ;;
  test)
    ensure_packages
    build release
    run_suite release "${@:2}"
    ;;
  asan)
    ensure_packages
    build debug-asan
    run_suite debug-asan -LE realtime "${@:2}"
    ;;
  tsan)
    ensure_packages
    build tsan
    run_suite tsan -LE realtime "${@:2}"
    ;;
  fuzz)
    ensure_packages
    build fuzz fuzz_all
    scripts/fuzz-run.sh "${@:2}"
    ;;
  bench)
    ensure_packages
    build release
    start_services
    for binary in build/release/bench/bench_*; do
      [[ -x $binary ]] && "$binary"
    done
    ;;
  link)
    ensure_packages
    build release
    if [[ -z ${DISPLAY:-} ]]; then start_services; fi
    scripts/demo.sh build/release --size 1920x1080 --fps 60 --frames 600 --pictures 8 --warmup 30 \
      --window on "${@:2}"
    ;;
  avlink)
    ensure_packages
    build release
    # Always the private services: the painter takes over the whole screen, and the tone needs xs_sink_a.
    unset DISPLAY PULSE_SERVER
    start_services
    if [[ -z ${DISPLAY:-} || -z ${PULSE_SERVER:-} ]]; then
      log "avlink: the private X server or sound server did not start"
      exit 1
    fi
    # The link's own streams keep both sinks in short blocks; the suite's monitor readers would only take
    # CPU (about a tenth of a core here) from the run.
    pkill -P $$ -x parec || true
    scripts/avlink.sh build/release "${@:2}"
    ;;
  *)
    log "usage: ./run.sh demo | test | asan | tsan | fuzz [seconds] | fuzz --campaign [options] | bench | link [options] | avlink [options]"
    exit 64
    ;;
esac
