#!/usr/bin/env bash
# Runs scripts/apt-install.sh against stand-ins for dpkg, dpkg-query and
# apt-get, first on PATH: dpkg-query answers from a table of installed
# packages, apt-get only records how it was called. Nothing on the machine is
# queried or changed, so it runs as any user.
#
#   apt_install_test.sh PATH/TO/apt-install.sh
set -euo pipefail
script=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"

# The stand-in machine is amd64 with armhf as a foreign architecture.
cat > "$stubs/dpkg" <<'STUB'
#!/usr/bin/env bash
case $* in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) echo armhf ;;
  *) echo "dpkg stand-in: unexpected arguments: $*" >&2; exit 2 ;;
esac
STUB

# Answers -W like dpkg-query does: a plain name matches the package in every
# architecture it is installed in, "name:arch" only that architecture (so
# "name:amd64" does not match a package of architecture all).
cat > "$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
format='${Package}\t${Version}\n'
names=()
show=0
while (($#)); do
  case $1 in
    -W | --show) show=1 ;;
    -f=* | --showformat=*) format=${1#*=} ;;
    -f | --showformat) format=$2; shift ;;
    -f*) format=${1#-f} ;;
    -*) echo "dpkg-query stand-in: unexpected option $1" >&2; exit 2 ;;
    *) names+=("$1") ;;
  esac
  shift
done
if ((!show || ${#names[@]} == 0)); then
  echo "dpkg-query stand-in: only -W with package names is answered" >&2
  exit 2
fi
rc=0
for name in "${names[@]}"; do
  want=${name%%:*} wantArch=
  [[ $name == *:* ]] && wantArch=${name#*:}
  found=0
  while read -r pkg arch status; do
    [[ $pkg == "$want" && ( -z $wantArch || $arch == "$wantArch" ) ]] || continue
    found=1
    out=${format//'${Package}'/$pkg}
    out=${out//'${Architecture}'/$arch}
    out=${out//'${Status}'/$status}
    if [[ $out == *'${'* ]]; then
      echo "dpkg-query stand-in: unknown field in format $format" >&2
      exit 2
    fi
    printf '%b' "$out"
  done < "$STUB_INSTALLED"
  if ((!found)); then
    echo "dpkg-query: no packages found matching $name" >&2
    rc=1
  fi
done
exit "$rc"
STUB

cat > "$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
printf '%s\n' "$*" >> "$STUB_APT_LOG"
STUB
chmod +x "$stubs"/*

# "name|installed packages (package:arch[=status], comma-separated)|arguments|
#  packages apt-get must install (empty: no install)|whether apt-get update runs"
ok="install ok installed"
cases=(
  "armhf development packages only|libcurl4-openssl-dev:armhf,librabbitmq-dev:armhf,nlohmann-json3-dev:all|libcurl4-openssl-dev librabbitmq-dev nlohmann-json3-dev libhidapi-dev|libcurl4-openssl-dev librabbitmq-dev libhidapi-dev|yes"
  "native and armhf present|libcurl4-openssl-dev:armhf,libcurl4-openssl-dev:amd64,nlohmann-json3-dev:all,cmake:amd64|libcurl4-openssl-dev nlohmann-json3-dev cmake||no"
  "native present, armhf asked for|libcurl4-openssl-dev:amd64,nlohmann-json3-dev:all,g++-arm-linux-gnueabihf:amd64|g++-arm-linux-gnueabihf nlohmann-json3-dev libcurl4-openssl-dev:armhf|libcurl4-openssl-dev:armhf|yes"
  "both architectures present, both asked for|libcurl4-openssl-dev:amd64,libcurl4-openssl-dev:armhf|libcurl4-openssl-dev libcurl4-openssl-dev:armhf||no"
  "arch-all package missing|cmake:amd64|cmake nlohmann-json3-dev|nlohmann-json3-dev|yes"
  "only configuration files left|libcurl4-openssl-dev:amd64=deinstall ok config-files|libcurl4-openssl-dev|libcurl4-openssl-dev|yes"
  "all present, lists refreshed|nlohmann-json3-dev:all,cmake:amd64|--update nlohmann-json3-dev cmake||yes"
)

# A name qualified with the native architecture means the plain name.
native_names() {
  local p
  for p in "$@"; do printf '%s\n' "${p%:amd64}"; done
}

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name installed args wantInstall wantUpdate <<< "$entry"
  : > "$work/installed"
  IFS=',' read -ra entries <<< "$installed"
  for e in "${entries[@]}"; do
    status=$ok
    if [[ $e == *=* ]]; then status=${e#*=}; e=${e%%=*}; fi
    printf '%s %s %s\n' "${e%%:*}" "${e#*:}" "$status" >> "$work/installed"
  done
  : > "$work/apt.log"
  read -ra argv <<< "$args"
  if ! STUB_INSTALLED=$work/installed STUB_APT_LOG=$work/apt.log PATH="$stubs:$PATH" \
      bash "$script" "${argv[@]}" > "$work/out" 2>&1; then
    echo "FAIL [$name]: the script failed:"; cat "$work/out"
    failures=$((failures + 1))
    continue
  fi

  gotInstall=() gotUpdate=no
  while read -r -a call; do
    case ${call[0]} in
      update) gotUpdate=yes ;;
      install)
        for a in "${call[@]:1}"; do [[ $a == -* ]] || gotInstall+=("$a"); done ;;
    esac
  done < "$work/apt.log"
  read -ra want <<< "$wantInstall"
  got=$(native_names "${gotInstall[@]}" | sort | tr '\n' ' ')
  expected=$(native_names "${want[@]}" | sort | tr '\n' ' ')
  if [[ $got != "$expected" ]]; then
    echo "FAIL [$name]: apt-get installs '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
  if [[ $gotUpdate != "$wantUpdate" ]]; then
    echo "FAIL [$name]: apt-get update run: $gotUpdate, expected $wantUpdate"
    failures=$((failures + 1))
  fi
  if [[ -z $wantInstall && $wantUpdate == no && -s $work/apt.log ]]; then
    echo "FAIL [$name]: apt-get called although everything is present:"; cat "$work/apt.log"
    failures=$((failures + 1))
  fi
done
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
