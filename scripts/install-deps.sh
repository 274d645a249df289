#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and be tested.
# Idempotent; run as root. Skips apt entirely when everything is present.
# The cross-build for the appliance has its own list: scripts/install-arm-deps.sh.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git file
  librabbitmq-dev libcurl4-openssl-dev nlohmann-json3-dev libhidapi-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time and the tools the agent runs
  usbutils cups-client cups-bsd ca-certificates
  # test services and test tools
  rabbitmq-server amqp-tools python3 python3-pika cups iproute2 util-linux procps socat
  # the fuzz targets: clang with libFuzzer and the sanitizers' run-time
  clang-14 libclang-rt-14-dev
)

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
