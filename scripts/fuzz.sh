#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for the fixed number of inputs
# its declaration gives, starting from its seed corpus. Fails when any target
# finds a crash, a failed check, a leak, a time-out or a memory blow-up; the
# input that did it is kept in DIR/fuzz/artifacts.
#
# Usage: scripts/fuzz.sh [DIR [cmake args...]]    (default build-fuzz;
# QUORVEL_FUZZ_JOBS targets at a time, default the number of processors)
#
# The inputs that the runs add go to a temporary folder removed at the end:
# the seed corpora in the repository stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-fuzz}
(($# == 0)) || shift
# Absolute: a target may work in a directory of its own.
[[ $dir == /* ]] || dir=$root/$dir
jobs=${QUORVEL_FUZZ_JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzzers

declare -A pids=()
work=$(mktemp -d)
# The settings round trip writes and syncs a file per input: on a RAM file
# system where there is one. A target that fails leaves its folder there.
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch=$(mktemp -d -p /dev/shm); else scratch=$work; fi
cleanup() {
  # Targets still running when the script ends early are stopped first.
  ((${#pids[@]} == 0)) || kill "${!pids[@]}" 2>/dev/null || true
  wait || true
  rm -rf "$work" "$scratch"
}
trap cleanup EXIT
artifacts=$dir/fuzz/artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"

run() {
  local name=$1 program=$2 seeds=$3 runs=$4 flags=$5
  mkdir -p "$work/corpus/$name"
  # shellcheck disable=SC2086  # flags are separate words
  TMPDIR=$scratch exec "$program" -runs="$runs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" $flags "$work/corpus/$name" "$seeds" >"$work/$name.log" 2>&1
}

failed=()
finish() {
  local pid name status
  wait -n -p pid "${!pids[@]}" && status=0 || status=$?
  name=${pids[$pid]}
  unset "pids[$pid]"
  local runs secs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$name.log")
  cov=$(grep -o 'cov: [0-9]*' "$work/$name.log" | tail -n 1 || true)
  if ((status == 0)); then
    echo "fuzz $name: ${runs:-?} runs in ${secs:-?} s, ${cov:-cov: ?}"
  else
    echo "fuzz $name: FAILED (status $status); the log's end:"
    tail -n 40 "$work/$name.log"
    failed+=("$name")
  fi
}

while IFS=$'\t' read -r name program seeds runs flags; do
  ((${#pids[@]} < jobs)) || finish
  run "$name" "$program" "$seeds" "$runs" "$flags" &
  pids[$!]=$name
done <"$dir/fuzz/targets.tsv"
while ((${#pids[@]})); do finish; done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "fuzzing: every target ran clean"
