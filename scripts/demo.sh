#!/usr/bin/env bash
# The main job on its built-in default, run from the given build directory.
set -euo pipefail
build=${1:-build/release}
worker="$build/orvane-xs-worker"
"$worker" --version
