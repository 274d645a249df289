#!/usr/bin/env bash
# Installs what is needed, builds, starts the test services and runs every
# test: once plainly, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the threaded parts once more under ThreadSanitizer; then runs the fuzz
# targets for a bounded number of inputs each, cross-builds for the appliance
# (32-bit ARM) and runs the tests again under qemu-user. Every build here
# treats warnings as errors; the native release build is made too, as a user
# or packager would make it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

bash scripts/start-rabbitmq.sh
bash scripts/start-cups.sh

jobs=$(nproc)
run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@")
}

werror=-DQUORVEL_WERROR=ON

scripts/build.sh build "$werror"
run_ctest build

# Release (-O3) finds warnings the other levels do not. Its unit tests take
# well under a minute; the service tests would repeat the plain run's.
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release "$werror"
run_ctest build-release -L '^unit$'

scripts/build.sh build-asan -DQUORVEL_SANITIZE=address -DQUORVEL_BUILD_BENCH=OFF "$werror"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

# The threaded parts once more under ThreadSanitizer: the message queue
# link's threads (I/O thread, watchers, resubscribe and request loops) and the
# agent's (hand-offs, uevent listener and hot-plug task, state loop, serving
# tasks, the whole agent built and destroyed).
scripts/build.sh build-tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_BUILD_BENCH=OFF "$werror"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -R '^(Link|MainQueue|Handoff|UeventNetlinkTest|Agent(Steps|Serving|Growth|Lifetime))'

# The fuzz targets, built with clang, each for a fixed number of inputs.
bash scripts/fuzz.sh build-fuzz "$werror"

# The appliance's build: armhf cross-build, tests under qemu-user.
bash scripts/test-arm.sh build-arm "$werror"
