#!/usr/bin/env bash
# Installs what the cross-build for the appliance (32-bit ARM, hard-float)
# needs: Debian's cross compiler, the armhf (multiarch) builds of every library
# the agent and its tests link, and qemu-user to run the ARM test programs on
# this machine. Idempotent; run as root. Skips apt entirely when everything is
# present.
set -euo pipefail

packages=(
  g++-arm-linux-gnueabihf qemu-user-static file pkg-config cmake
  nlohmann-json3-dev
  librabbitmq-dev:armhf libcurl4-openssl-dev:armhf libhidapi-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf libc6:armhf
)

added=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  added=1
fi

if ((added)); then
  bash "$(dirname "$0")/apt-install.sh" --update "${packages[@]}"
else
  bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
fi
