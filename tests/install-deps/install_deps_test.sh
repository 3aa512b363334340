#!/usr/bin/env bash
# scripts/install-deps.sh against installed states made up for the test: apt and dpkg are the
# real ones, reading a copy of this machine's package state with changes (APT_CONFIG and
# DPKG_ADMINDIR point them at it). Nothing is installed: apt-get runs through a wrapper that lets
# only simulations through.
#   conflict   Debian 12 with the distribution's Boost (libboost1.74-dev) installed: refuses,
#              names it and says what to do
#   clean      Debian 12 without any Boost: would install the versioned 1.81 packages
#   debian13   lists where libboost-json-dev is 1.83: takes the distribution's packages
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$case]: $*" >&2; failures=$((failures + 1)); }

if ! command -v apt-get >/dev/null || [[ ! -r /var/lib/dpkg/status ]]; then
  echo "skipped: needs apt and dpkg" >&2
  exit 77
fi

# A package state: this machine's, without any Boost JSON or URL development packages, plus
# the stanzas of the packages named (from the package lists, marked installed).
make_state() {
  local dir=$1; shift
  mkdir -p "$dir/admin"
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /^Package: libboost[a-z0-9.-]*-dev\n/ { next }
       { print }' /var/lib/dpkg/status > "$dir/admin/status"
  local p
  for p in "$@"; do
    apt-cache show --no-all-versions "$p" |
      awk '/^Package:/ { print; print "Status: install ok installed"; next }
           /^(Filename|Size|MD5sum|SHA1|SHA256|Description-md5|Tag):/ { next }
           /^$/ { exit }
           { print }' >> "$dir/admin/status"
    echo >> "$dir/admin/status"
  done
  printf 'Dir::State::status "%s";\n' "$dir/admin/status" > "$dir/apt.conf"
}

# Runs the script with that state; fake commands in $dir/bin come first on PATH.
run_script() {
  local dir=$1; shift
  set +e
  APT_CONFIG="$dir/apt.conf" DPKG_ADMINDIR="$dir/admin" PATH="$dir/bin:$PATH" \
    bash "$script" "$@" > "$dir/out" 2>&1
  status=$?
  set -e
}

# apt-get that only simulates: every call is logged; update does nothing; any other call that
# is not a simulation fails the run.
fake_apt_get() {
  mkdir -p "$1/bin"
  cat > "$1/bin/apt-get" <<SH
#!/bin/sh
echo "\$*" >> "$1/apt-get.log"
case " \$* " in
  *" -s "*) exec /usr/bin/apt-get "\$@" ;;
  *" update "*) exit 0 ;;
esac
echo "apt-get \$* was called for real" >&2
exit 99
SH
  chmod +x "$1/bin/apt-get"
}

# apt parses the package lists on each call (several seconds): one call for both.
has_debian12_lists() {
  apt-cache show --no-all-versions libboost1.74-dev libboost-json1.81-dev >/dev/null 2>&1
}

if has_debian12_lists; then
  case=conflict
  dir=$work/$case
  make_state "$dir" libboost1.74-dev
  fake_apt_get "$dir"
  cp "$dir/admin/status" "$dir/status.before"
  # A real run (not --dry-run) where it can reach apt-get without sudo, so the path that would
  # install is the one tried.
  if [[ $(id -u) -eq 0 ]]; then run_script "$dir"; else run_script "$dir" --dry-run; fi
  [[ $status -eq 3 ]] || fail "exit status $status, expected 3 (refused)"
  grep -q 'would remove these installed packages: .*libboost1.74-dev' "$dir/out" ||
    fail "does not name libboost1.74-dev as what would be removed"
  grep -q 'Nothing was installed or removed' "$dir/out" || fail "does not say nothing changed"
  grep -q 'sudo apt-get remove .*libboost1.74-dev' "$dir/out" || fail "does not say what to do"
  grep -q -- '--no-boost' "$dir/out" || fail "does not offer --no-boost"
  if [[ -f $dir/apt-get.log ]] && grep -v -E '(^| )-s( |$)|^update( |$)' "$dir/apt-get.log"; then
    fail "apt-get was called other than to simulate"
  fi
  grep -q -- '-s install .*libboost-json1.81-dev' "$dir/apt-get.log" ||
    fail "apt-get -s was not asked about libboost-json1.81-dev"
  cmp -s "$dir/status.before" "$dir/admin/status" || fail "the package state changed"
  APT_CONFIG="$dir/apt.conf" DPKG_ADMINDIR="$dir/admin" \
    dpkg-query -W -f='${Status}' libboost1.74-dev | grep -q 'install ok installed' ||
    fail "libboost1.74-dev is not installed any more"
  [[ $failures -eq 0 ]] && { echo "ok [$case]:"; sed "s/^/    /" "$dir/out"; }

  case=clean
  dir=$work/$case
  make_state "$dir"
  fake_apt_get "$dir"
  run_script "$dir" --dry-run
  [[ $status -eq 0 ]] || fail "exit status $status, expected 0"
  grep -q 'would install .*libboost-json1.81-dev libboost-url1.81-dev libboost-container1.81-dev (removing nothing)' \
    "$dir/out" || fail "does not plan the versioned 1.81 packages: $(cat "$dir/out")"
  [[ $failures -eq 0 ]] && echo "ok [$case]: $(tail -n 1 "$dir/out")"
else
  echo "Debian 12 package lists not available: conflict and clean cases not run" >&2
fi

case=debian13
dir=$work/$case
make_state "$dir"
mkdir -p "$dir/bin"
# Package lists of Debian 13: the default Boost is 1.83 and has JSON and URL.
cat > "$dir/bin/apt-cache" <<'SH'
#!/bin/sh
case " $* " in
  *" show "*libboost-json-dev*) printf 'Package: libboost-json-dev\nVersion: 1.83.0.2+b2\n\n'; exit 0 ;;
esac
exec /usr/bin/apt-cache "$@"
SH
cat > "$dir/bin/apt-get" <<'SH'
#!/bin/sh
# A simulation that installs what it is given and removes nothing.
case " $* " in *" -s "*) ;; *) echo "apt-get $* was called for real" >&2; exit 99 ;; esac
for p in "$@"; do case $p in -*|install) ;; *) echo "Inst $p (1.0 Debian:13/stable [amd64])" ;; esac; done
SH
chmod +x "$dir/bin/apt-cache" "$dir/bin/apt-get"
run_script "$dir" --dry-run
[[ $status -eq 0 ]] || fail "exit status $status, expected 0: $(cat "$dir/out")"
grep -q 'would install .*libboost-json-dev libboost-url-dev' "$dir/out" ||
  fail "does not take the distribution's Boost: $(cat "$dir/out")"
grep -q '1\.81' "$dir/out" && fail "asks for the versioned 1.81 packages: $(cat "$dir/out")"
[[ $failures -eq 0 ]] && echo "ok [$case]: $(tail -n 1 "$dir/out")"

if [[ $failures -ne 0 ]]; then
  exit 1
fi
