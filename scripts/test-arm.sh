#!/usr/bin/env bash
# Cross-builds the agent and its tests for the appliance (32-bit ARM,
# hard-float) in release mode and runs the tests under qemu-user.
#
#   scripts/test-arm.sh [--no-services] [BUILD_DIR]   (default build-arm)
#
# Every test without a service runs. The tests that need a service run too
# (RabbitMQ on loopback is started when it is not up), apart from the
# labels listed in qemu_cannot below. Run as root: it installs the cross
# compiler, the armhf libraries and qemu-user first (scripts/install-arm-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

services=1
if [[ ${1:-} == --no-services ]]; then
  services=0
  shift
fi
dir=${1:-build-arm}
jobs=$(nproc)

# Labels of tests that cannot run under qemu-user, each with its reason.
qemu_cannot=()

bash scripts/install-arm-deps.sh

# Benchmarks are left out: they are measured on real hardware, not in an emulator.
cmake -S "$root" -B "$dir" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

# The agent must be a 32-bit ARM EABI5 hard-float program.
agent="$dir/cmd/quorvel/quorvel"
kind=$(file -b "$agent")
flags=$(readelf -h "$agent" | sed -n 's/^ *Flags: *//p')
echo "agent: $kind"
if [[ $kind != "ELF 32-bit LSB"*", ARM, EABI5 "* || $flags != *"hard-float ABI"* ]]; then
  echo "error: $agent is not a 32-bit ARM EABI5 hard-float program (flags: $flags)" >&2
  exit 1
fi
arm-linux-gnueabihf-strip -o "$dir/quorvel.stripped" "$agent"
echo "stripped agent: $(stat -c %s "$dir/quorvel.stripped") bytes"
echo "shared libraries: $(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

run_ctest() {
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@")
}

# Tests without a service. Every discovered test carries at least one label.
run_ctest -L '^unit$'

if ((services)); then
  bash scripts/start-rabbitmq.sh
  exclude='^unit$'
  for entry in "${qemu_cannot[@]}"; do exclude+="|^${entry%%:*}\$"; done
  run_ctest -LE "$exclude" --no-tests=ignore
fi
