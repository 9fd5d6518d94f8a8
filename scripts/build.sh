#!/usr/bin/env bash
# build.sh BUILD_DIR [extra cmake args...]: configures and builds the tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
jobs="${JOBS:-$(nproc)}"  # JOBS=8 on a shared machine
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs" -- --no-print-directory
