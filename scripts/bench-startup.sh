#!/usr/bin/env bash
# Measures the extension's start-up and memory for one opened payload with a real keychain,
# beside the trivial C++ echo (linked the same way) and /bin/true, and says what holds the
# extension's memory. Builds what it needs in the release preset, makes a keychain with one
# device and a payload sealed for it, and writes bench/results/STARTUP.md (scripts/bench.sh
# puts the same section into bench/results/RESULTS.md).
#
#   scripts/bench-startup.sh [--runs N] [--compare LABEL=PROGRAM]...
#     --runs N         runs of each program (default 30)
#     --compare L=P    also measure program P (an earlier build of the extension, say) in the
#                      same rounds, shown as row L
#
# Environment: NORVO_BENCH_BUILD (build folder, default build/release), NORVO_BENCH_KEEP=1
# keeps the raw results folder.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=30
compare=()
while (($#)); do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    --compare) compare+=(--compare "${2:?--compare needs LABEL=PROGRAM}"); shift ;;
    *) echo "bench-startup: unknown argument '$1' (see the head of this script)" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh bench

build=${NORVO_BENCH_BUILD:-build/release}
echo "== configure and build ($build)" >&2
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j 2 --target NorvoMacNotificationService norvo-bench-echo \
  norvo-bench-payloads

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-startup.XXXXXX")
if [[ "${NORVO_BENCH_KEEP:-0}" != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi
appex="$build/NorvoMacNotificationService.appex"
access_group=$(/usr/bin/env python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["NorvoKeychainAccessGroup"])' \
  "$appex/Contents/Info.plist")
export NORVO_KEYCHAIN="$work/keychain.db"
"$build/bench/norvo-bench-payloads" "$NORVO_KEYCHAIN" "$access_group" 1 >"$work/one.jsonl"

python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi
extension="$appex/Contents/MacOS/NorvoMacNotificationService"
link_map="$build/notification-service-extension/NorvoMacNotificationService.map"
shared=$(ldd "$extension" | awk '$1 !~ /vdso/ {print $1}' | paste -sd, - | sed 's/,/, /g')
# The link map belongs to the static link only (a shared link leaves an old one behind).
map_argument=()
if [[ -f "$link_map" && "$shared" != *libcrypto* ]]; then map_argument=(--link-map "$link_map"); fi
"$python" bench/startup.py --extension "$extension" --echo "$build/bench/norvo-bench-echo" \
  --payload "$work/one.jsonl" "${map_argument[@]}" "${compare[@]}" --runs "$runs" --out "$work" \
  --linking "with these shared libraries: $shared" >/dev/null
mkdir -p bench/results
{
  echo "# Extension start-up and memory"
  echo
  echo "Commit \`$(git rev-parse --short HEAD 2>/dev/null || echo unknown)\`, produced by \`scripts/bench-startup.sh\`."
  echo
  tail -n +2 "$work/startup.md"
} >bench/results/STARTUP.md
if [[ "${NORVO_BENCH_KEEP:-0}" == 1 ]]; then echo "bench-startup: raw results kept in $work" >&2; fi
echo "== wrote bench/results/STARTUP.md" >&2
