#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet; apt is not
# touched when all are present. With --update first, the package lists are
# refreshed even then. Run as root.
set -euo pipefail

update=0
if [[ ${1:-} == --update ]]; then
  update=1
  shift
fi

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Multi-Arch: same packages (the armhf -dev ones) install beside the native
  # ones at the same version, which may move a native one forward.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif ((update)); then
  apt-get update -qq
fi
