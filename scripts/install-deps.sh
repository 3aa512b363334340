#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only those missing.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

# The -dev packages also carry the static archives the extension links (libcrypto.a,
# libsqlite3.a, libboost_{json,url,container}.a; libstdc++.a comes with g++).
packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libboost-json1.81-dev libboost-url1.81-dev libboost-container1.81-dev
  libsqlite3-dev libplist-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
)
# Extra groups, asked for by name: fuzzing and benchmark plotting.
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    bench) packages+=(hyperfine python3-matplotlib valgrind) ;;
    *) echo "install-deps: unknown group '$extra' (known: fuzz, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
