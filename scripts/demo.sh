#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo on the bundled sample data.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
if [ $# -eq 0 ]; then
    mkdir -p "$root/build/demo-output"
    set -- "$root/build/data" "$root/build/data/sample_face.ppm" "$root/build/demo-output"
fi
"$root/build/examples/korvane_demo" "$@"
