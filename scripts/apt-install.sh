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

# A plain name means the package of this machine's own architecture, as it
# does to apt-get; "name:arch" means that architecture. dpkg-query alone
# cannot be asked that way: a plain name also matches a foreign build (an
# installed libcurl4-openssl-dev:armhf would pass for the native one), and
# "name:amd64" does not match a package of architecture "all". So every build
# of the package is listed and its architecture column read.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=$native answer
  [[ $1 == *:* ]] && arch=${1#*:}
  answer=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null || true)
  grep -qxF -e "$arch install ok installed" -e "all install ok installed" <<< "$answer"
}

missing=()
for p in "$@"; do
  installed "$p" || missing+=("$p")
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
