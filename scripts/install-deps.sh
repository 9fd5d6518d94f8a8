#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is already present; run as root.
set -euo pipefail

# clang and its runtimes (libFuzzer, the sanitizers) build the fuzzing
# harnesses; the 32-bit x86 packages are scripts/test-i386.sh's.
packages=(build-essential cmake pkg-config git
          libopencv-dev libfreeimage-dev libpugixml-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
