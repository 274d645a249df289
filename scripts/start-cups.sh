#!/usr/bin/env bash
# Starts the CUPS scheduler for the tests unless it already runs, installs the
# capture backend (tests/fixtures/cups-capture) and creates the raw test
# queues on it. Each queue keeps its jobs under $capture_root/<queue>/.
# Installs nothing itself (scripts/install-deps.sh does); idempotent; run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

capture_root=/var/spool/quorvel-capture
backend_dir=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend

# The receipt printer 1a2b:3c4d, and spare queues c0de-0001 .. c0de-0016 so
# that tests running side by side never share a queue.
queues=(1a2b-3c4d)
for i in $(seq 1 16); do queues+=("$(printf 'c0de-%04d' "$i")"); done

# Mode 0700 and owner root: CUPS then runs the backend as root, so it can
# write the capture directory whatever user the job came from.
install -o root -g root -m 0700 "$root/tests/fixtures/cups-capture" "$backend_dir/cups-capture"
install -d -o root -g root -m 0755 "$capture_root"

if ! lpstat -r 2>/dev/null | grep -q 'scheduler is running'; then
  mkdir -p /run/cups
  cupsd
  for _ in $(seq 1 60); do
    if lpstat -r 2>/dev/null | grep -q 'scheduler is running'; then break; fi
    sleep 0.5
  done
  lpstat -r | grep -q 'scheduler is running'
fi

for q in "${queues[@]}"; do
  # No PPD and no model: a raw queue, bytes go to the backend unfiltered.
  # A failed job is dropped rather than stopping the queue.
  lpadmin -p "$q" -E -v "cups-capture:$capture_root/$q" -o printer-error-policy=abort-job
  cupsenable "$q"
  cupsaccept "$q"
  install -d -o root -g root -m 0700 "$capture_root/$q"
done
