#!/usr/bin/env bash
# Runs the agent on this machine against local stand-ins: installs the
# packages, builds, starts RabbitMQ on loopback and the cloud stand-in (which
# enrols the appliance at once and hands out the local broker), prepares the
# working directory ./run/ and runs `quorvel -v` in the foreground. With
# QUORVEL_CORE_API_URL set in the environment, the agent talks to that cloud
# instead, and neither the stand-in nor a local broker is started. Ctrl-C
# stops the agent and the stand-in. Run as root on Debian 12.
#
# The working directory keeps its settings file between runs; delete ./run/
# to start over from a first start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
# The agent alone, in a build folder of its own (the tests use ./build).
scripts/build.sh build-run -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF

work=$root/run
mkdir -p "$work"

if [[ -n ${QUORVEL_CORE_API_URL:-} ]]; then
  # A real cloud is configured: the agent enrols there and uses the broker
  # that it hands out.
  printf 'QUORVEL_CORE_API_URL=%s\n' "$QUORVEL_CORE_API_URL" > "$work/.env"
  echo "cloud $QUORVEL_CORE_API_URL; working directory $work"
else
  bash scripts/start-rabbitmq.sh
  # The cloud stand-in: appliance id 1, so the main queue is "1-main".
  rm -f "$work/cloud.port"
  /usr/bin/python3 tests/fixtures/cloud_stub.py --enrol --quorvel-id 1 \
    --broker-uri amqp://guest:guest@127.0.0.1:5672/ \
    --port-file "$work/cloud.port" --log "$work/cloud-requests.log" >/dev/null 2>"$work/cloud.err" &
  cloud=$!
  trap 'kill "$cloud" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    [[ -s $work/cloud.port ]] && break
    sleep 0.1
  done
  port=$(cat "$work/cloud.port")

  printf 'QUORVEL_CORE_API_URL=http://127.0.0.1:%s/api/\n' "$port" > "$work/.env"
  echo "cloud stand-in on 127.0.0.1:$port; working directory $work"
fi
if [[ ! -e $work/allowed_peripherals.txt ]]; then
  # The USB devices the agent may use, one vvvv:pppp per line (as lsusb
  # shows them). This one admits none, so hubs and keyboards stay unregistered.
  echo "# vvvv:pppp of each receipt printer and cash drawer" > "$work/allowed_peripherals.txt"
fi

cd "$work"
"$root/build-run/cmd/quorvel/quorvel" -v
