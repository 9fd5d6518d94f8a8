#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Exits non-zero when either fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" || exit 1
jobs="${JOBS:-$(nproc)}"  # JOBS=8 on a shared machine
status=0

run_suite() {
    local dir="$1"; shift
    echo "== build $dir"
    if ! bash "$root/scripts/build.sh" "$dir" "$@"; then
        echo "== build failed: $dir"
        return 1
    fi
    echo "== test $dir"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite "$root/build" || status=1
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_suite "$root/build-asan" -DKORVANE_SANITIZE=ON || status=1
exit $status
