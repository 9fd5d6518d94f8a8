#!/usr/bin/env bash
# fuzz.sh [SECONDS [HARNESS...]]: builds the libFuzzer harnesses of
# tests/fuzz (clang, ASan + UBSan, in build-fuzz) and runs each for SECONDS
# (default 30), FUZZ_PARALLEL (default 4) at a time. Exits non-zero when a
# harness finds something; its report, the reproducer's bytes and the command
# that replays it are printed.
#
# The corpus of each harness grows in build-fuzz/fuzz-corpus/<harness> and is
# reused by later runs; findings go to build-fuzz/fuzz-findings/<harness>.
# The mutations follow FUZZ_SEED (default 1), so that a run can be repeated.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"

# Runs one harness: NAME PROGRAM SEEDS(:-separated) OPTIONS SECONDS.
run_one() {
    local name="$1" program="$2" seeds="$3" options="$4" seconds="$5"
    local corpus="$dir/fuzz-corpus/$name" findings="$dir/fuzz-findings/$name"
    local log="$dir/fuzz-logs/$name.log"
    mkdir -p "$corpus" "$findings" "$dir/fuzz-logs"
    local seed_dirs=()
    IFS=: read -r -a seed_dirs <<<"$seeds"
    local existing=()
    for s in "${seed_dirs[@]}"; do [ -d "$s" ] && existing+=("$s"); done
    # shellcheck disable=SC2086  # options are separate libFuzzer flags
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        "$program" -max_total_time="$seconds" -seed="${FUZZ_SEED:-1}" -timeout=25 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$findings/" $options \
        "$corpus" "${existing[@]}" >"$log" 2>&1
    local rc=$?
    local runs elapsed
    runs=$(awk '/stat::number_of_executed_units:/{print $2}' "$log" | tail -1)
    elapsed=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' | tail -1)
    if [ "$rc" -eq 0 ]; then
        local rate="?"
        [ -n "${runs:-}" ] && [ -n "${elapsed:-}" ] && [ "$elapsed" -gt 0 ] &&
            rate=$((runs / elapsed))
        echo "fuzz: $name: ${runs:-?} runs in ${elapsed:-?} s ($rate exec/s), corpus $(ls "$corpus" | wc -l) inputs"
        return 0
    fi
    # One write, so that reports of harnesses running side by side do not mix.
    local artifact report
    artifact=$(grep -o "Test unit written to [^ ]*" "$log" | awk '{print $5}' | tail -1)
    report="fuzz: $name: FINDING (exit $rc)
---- report ($log)
$(grep -v '^#[0-9]' "$log" | tail -60)"
    if [ -n "$artifact" ] && [ -f "$artifact" ]; then
        report="$report
---- reproducer: $artifact ($(wc -c <"$artifact") bytes), base64 of the first 1024:
$(head -c 1024 "$artifact" | base64)
---- replay: $program $artifact"
    fi
    printf '%s\n' "$report"
    return 1
}

if [ "${1:-}" = "--one" ]; then
    shift
    run_one "$@"
    exit $?
fi

seconds="${1:-30}"
shift || true
parallel="${FUZZ_PARALLEL:-4}"
jobs="${JOBS:-$(nproc)}"

echo "== fuzz: build $dir"
if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
if ! JOBS="$jobs" bash "$root/scripts/build.sh" "$dir" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_FUZZ=ON \
        -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_EXAMPLES=OFF \
        ${FUZZ_CMAKE_ARGS:-}; then
    echo "== fuzz: FAILED (build)"
    exit 1
fi

manifest="$dir/tests/fuzz/fuzzers.tsv"
selected=()
while IFS=$'\t' read -r name program seeds options; do
    [ -n "$name" ] || continue
    if [ $# -gt 0 ]; then
        case " $* " in *" $name "*) ;; *) continue ;; esac
    fi
    selected+=("$name" "$program" "$seeds" "${options:-}" "$seconds")
done <"$manifest"

echo "== fuzz: $(( ${#selected[@]} / 5 )) harnesses, $seconds s each, $parallel at a time"
printf '%s\0' "${selected[@]}" |
    xargs -0 -n 5 -P "$parallel" bash "$root/scripts/fuzz.sh" --one
status=$?
if [ $status -ne 0 ]; then
    echo "== fuzz: FAILED (a harness found an input; see its report above)"
    exit 1
fi
echo "== fuzz: passed"
