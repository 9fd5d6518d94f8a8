#!/usr/bin/env bash
# Installs what is missing, then runs every stage of CI and prints a summary:
#   normal  the whole suite, normal build (build/)
#   asan    the whole suite with AddressSanitizer + UndefinedBehaviorSanitizer
#           (build-asan/)
#   tsan    the whole suite with ThreadSanitizer (build-tsan/); a report not
#           covered by tests/tsan.supp (third-party frames only) fails it
#   i386    the whole suite built for 32-bit x86 (scripts/test-i386.sh)
#   fuzz    every libFuzzer harness for FUZZ_SECONDS (default 30) each,
#           four at a time (scripts/fuzz.sh)
# STAGES="normal tsan" runs a subset. Exits non-zero when any stage fails;
# each stage prints its header and its own result.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" || exit 1
jobs="${JOBS:-$(nproc)}"  # JOBS=8 on a shared machine
export JOBS="$jobs"
stages="${STAGES:-normal asan tsan i386 fuzz}"

run_suite() {
    local dir="$1"; shift
    local exclude="$1"; shift
    echo "== build $dir"
    if ! bash "$root/scripts/build.sh" "$dir" "$@"; then
        echo "== build failed: $dir"
        return 1
    fi
    echo "== test $dir"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${exclude:+-E "$exclude"})
}

stage_normal() { run_suite "$root/build" ""; }
stage_asan() {
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        run_suite "$root/build-asan" "" -DKORVANE_SANITIZE=ON
}
# The demo program starts the runtime with OpenCV's default thread pool,
# whose TBB workers ThreadSanitizer cannot follow; the face road it runs is
# tested (FaceRoad) with one OpenCV thread.
stage_tsan() {
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        run_suite "$root/build-tsan" '^Demo[.]' -DKORVANE_SANITIZE_THREAD=ON
}
stage_i386() { bash "$root/scripts/test-i386.sh" "$root/build-i386"; }
stage_fuzz() { bash "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"; }

status=0
summary=()
for stage in $stages; do
    echo
    echo "======== stage $stage"
    start=$(date +%s)
    if "stage_$stage"; then result=passed; else result=FAILED; status=1; fi
    elapsed=$(( $(date +%s) - start ))
    echo "======== stage $stage: $result (${elapsed} s)"
    summary+=("$(printf '%-7s %-7s %5d s' "$stage" "$result" "$elapsed")")
done
echo
echo "======== summary"
printf '%s\n' "${summary[@]}"
exit $status
