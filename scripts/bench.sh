#!/usr/bin/env bash
# bench.sh [benchmark arguments...]: builds the benchmarks in Release into
# build-release/ and runs every one of them; each prints its table of time
# ratios against a baseline measured in the same run (medians of the
# repetitions), and the scaling ones the share of time their threads waited
# for a core. Arguments go to every benchmark, e.g. --benchmark_repetitions=5.
# Figures are meant for a quiet machine: JOBS sets the build's parallelism.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
dir="${BENCH_BUILD_DIR:-$root/build-release}"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON >/dev/null
targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(bench_[A-Za-z0-9_]*\).*/\1/p' | sort)
if [ -z "$targets" ]; then
    echo "no benchmark targets found in $dir" >&2
    exit 1
fi
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $targets -- --no-print-directory
status=0
for target in $targets; do
    echo
    echo "== $target"
    "$dir/bench/$target" "$@" || status=1
done
exit $status
