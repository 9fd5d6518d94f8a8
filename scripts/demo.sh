#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo on the bundled sample data.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
"$root/build/examples/korvane_demo" "$root/build/data" "$@"
