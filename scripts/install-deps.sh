#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only those missing, and never
# removes or replaces a package to do so. Safe to run again: it does nothing when everything is
# present. Supported: Debian 12 (bookworm) and Debian 13 (trixie).
#
# Usage: scripts/install-deps.sh [--dry-run] [--no-boost] [GROUP...]
#   GROUP       extra packages asked for by name: fuzz (clang 19), bench (plots, hyperfine)
#   --dry-run   say what would be installed, or why nothing can be, and change nothing
#   --no-boost  leave Boost out: you provide Boost 1.81 or later with JSON and URL yourself
#               (cmake -DBoost_ROOT=...)
# Exit status: 0 done (or nothing to do), 1 apt failed, 2 usage, 3 refused: installing would
# remove installed packages (they are named, with what to do).
set -euo pipefail

# The -dev packages also carry the static archives the extension links (libcrypto.a,
# libsqlite3.a, libboost_{json,url,container}.a; libstdc++.a comes with g++).
packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsqlite3-dev libplist-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography help2man man-db
)
# Sending pushes (norvo-push send): HTTP over TLS with the same OpenSSL as the rest.
packages+=(libcurl4-openssl-dev)
# The desktop host (norvo-notify): the session bus binding, and a private bus with a
# scriptable notification server for its tests.
packages+=(libsdbus-c++-dev dbus python3-dbus python3-dbusmock)
# The keyring store (secret-service-store/): libsecret's headers, loaded at run time, and the
# keyring daemon its tests run against on a private bus.
packages+=(libsecret-1-dev gnome-keyring)
dry_run=0
with_boost=1
groups=()
for arg in "$@"; do
  case "$arg" in
    --dry-run) dry_run=1 ;;
    --no-boost) with_boost=0 ;;
    -*) echo "install-deps: unknown option '$arg' (known: --dry-run, --no-boost)" >&2; exit 2 ;;
    *) groups+=("$arg") ;;
  esac
done
# Extra groups, asked for by name.
for extra in "${groups[@]}"; do
  case "$extra" in
    fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    bench) packages+=(hyperfine python3-matplotlib valgrind) ;;
    # scripts/desktop-demo.sh: a virtual display, a real notification server, a screenshot.
    desktop-demo) packages+=(xvfb dunst x11-apps imagemagick) ;;
    *) echo "install-deps: unknown group '$extra' (known: fuzz, bench, desktop-demo)" >&2; exit 2 ;;
  esac
done

installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]
}

# Version of the installed package $1, if any.
installed_version() {
  installed "$1" && dpkg-query -W -f='${Version}' "$1"
}

# The Boost development packages with JSON and URL (1.81 or later), and Container, whose static
# archive the extension's static link needs beside JSON's. Already installed ones are
# kept, whichever version they are; else the distribution's own where its default Boost has
# them (Debian 13: libboost-json-dev and libboost-url-dev, 1.83), else the versioned 1.81
# packages (Debian 12, whose default Boost 1.74 has neither).
boost_packages() {
  local version pair
  for pair in "libboost-json-dev libboost-url-dev libboost-container-dev" \
              "libboost-json1.83-dev libboost-url1.83-dev libboost-container1.83-dev" \
              "libboost-json1.81-dev libboost-url1.81-dev libboost-container1.81-dev"; do
    set -- $pair
    version=$(installed_version "$1" || true)
    if [[ -n $version ]] && dpkg --compare-versions "$version" ge 1.81 && installed "$2" &&
       installed "$3"; then
      return 0  # present: nothing to add
    fi
  done
  version=$(apt-cache show --no-all-versions libboost-json-dev 2>/dev/null |
            sed -n 's/^Version: //p' | head -n 1)
  if [[ -n $version ]] && dpkg --compare-versions "$version" ge 1.81; then
    echo libboost-json-dev libboost-url-dev libboost-container-dev
  else
    echo libboost-json1.81-dev libboost-url1.81-dev libboost-container1.81-dev
  fi
}

# The packages that `apt-get install` of the arguments would remove, one per line, from apt's
# own simulation against the installed state.
removed_by_install() {
  local plan
  if ! plan=$(apt-get -s install --no-install-recommends "$@" 2>&1); then
    echo "install-deps: apt cannot install ${*}:" >&2
    echo "$plan" | sed 's/^/  /' >&2
    echo "install-deps: supported systems are Debian 12 and Debian 13" >&2
    return 1
  fi
  echo "$plan" | sed -n 's/^Remv \([^ ]*\).*/\1/p'
}

if ((with_boost)); then
  # shellcheck disable=SC2207 # two package names without spaces
  packages+=($(boost_packages))
fi
if [[ -r /etc/os-release ]]; then
  # shellcheck disable=SC1091
  os_id=$(. /etc/os-release && echo "${ID:-} ${VERSION_ID:-}")
  case "$os_id" in
    "debian 12" | "debian 13") ;;
    *) echo "install-deps: warning: tried on Debian 12 and 13 only, this is '$os_id'" >&2 ;;
  esac
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  ((dry_run)) && echo "install-deps: everything is installed" >&2
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# A dry run uses the package lists as they are; a real one brings them up to date first.
((dry_run)) || "${sudo_cmd[@]}" apt-get update -qq

removed=$(removed_by_install "${missing[@]}") || exit 1
if [[ -n $removed ]]; then
  cat >&2 <<EOF
install-deps: installing ${missing[*]}
would remove these installed packages: $(echo $removed)
Nothing was installed or removed. Either:
  - remove them yourself if you no longer need them:
      sudo apt-get remove $(echo $removed)
    then run scripts/install-deps.sh again; or
  - if they are Boost packages you want to keep: install Boost 1.81 or later with JSON and
    URL another way, run scripts/install-deps.sh --no-boost, and configure with
    -DBoost_ROOT=<its prefix>; or
  - build in a container or virtual machine of Debian 12 or 13.
EOF
  exit 3
fi

if ((dry_run)); then
  echo "install-deps: would install ${missing[*]} (removing nothing)" >&2
  exit 0
fi
echo "install-deps: installing ${missing[*]}" >&2
# --no-remove: should the lists have changed since the check, apt stops rather than remove.
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
