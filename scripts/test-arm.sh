#!/usr/bin/env bash
# Cross-builds the agent and its tests for the appliance (32-bit ARM,
# hard-float) in release mode and runs the tests under qemu-user.
#
#   scripts/test-arm.sh [--no-services] [BUILD_DIR [CMAKE_ARGS...]]
#
# BUILD_DIR defaults to build-arm; CMAKE_ARGS go to the configure step
# (scripts/test.sh passes -DQUORVEL_WERROR=ON).
#
# Every test without a service runs. The tests that need a service run too
# (RabbitMQ and CUPS are started when they are not up), apart from those
# listed in qemu_cannot below, which the native runs cover. Run as root: it
# installs the cross compiler, the armhf libraries and qemu-user first
# (scripts/install-arm-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

services=1
if [[ ${1:-} == --no-services ]]; then
  services=0
  shift
fi
dir=build-arm
if (($#)); then
  dir=$1
  shift
fi
jobs=$(nproc)

# Tests that cannot run under qemu-user: "ctest name pattern: reason".
qemu_cannot=(
  # qemu-user 7.2 emulates the vfork of posix_spawn with a fork, and a child
  # forked while many guest threads run can deadlock inside qemu before it
  # reaches exec (seen with 16 threads starting programs at once; 1 to 4
  # threads are fine). The appliance runs natively and is not affected.
  "^Print\\.ConcurrentJobsKeepTheirOwnFiles\$: many threads starting programs at once"
  # These wait until the started agent has blocked its termination signals,
  # read from /proc/PID/status. Under qemu-user that shows the emulator's own
  # host mask, never the program's, so the start is never seen.
  "^AgentShutdown\\.SignalGivesStatus0AndTheShutdownLine\$: start seen from the blocked-signal mask"
  "^AgentStartUp\\.LookupFailureOtherThanMissingGoesOn\$: start seen from the blocked-signal mask"
  # It limits the process's address space (RLIMIT_AS) to make a large body
  # fail to allocate. Under qemu-user the limit binds the emulator, whose
  # reserved guest space the program's allocations do not count against.
  "^MainQueueServedTest\\.ABodyTheProcessCannotHoldIsLoggedAnsweredEmptyAndNotHandedOverAgain\$: the address-space limit binds the emulator"
)
skip=""
for entry in "${qemu_cannot[@]}"; do skip+="${skip:+|}${entry%%: *}"; done

bash scripts/install-arm-deps.sh

# Benchmarks are left out: they are measured on real hardware, not in an emulator.
cmake -S "$root" -B "$dir" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCH=OFF "$@" >/dev/null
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

# A test that times out runs once more: the qemu deadlock above is rare with
# a few threads, but not impossible; a real hang times out twice.
run_ctest() {
  (cd "$dir" && ctest --output-on-failure --timeout 300 --repeat after-timeout:2 -j "$jobs" ${skip:+-E "$skip"} "$@")
}

# Tests without a service. Every discovered test carries at least one label.
run_ctest -L '^unit$'

if ((services)); then
  bash scripts/start-rabbitmq.sh
  if [[ -f scripts/start-cups.sh ]]; then bash scripts/start-cups.sh; fi
  run_ctest -LE '^unit$' --no-tests=ignore
fi
