#!/usr/bin/env bash
# Builds the release preset and runs every benchmark: the Google Benchmark binaries (opening,
# sealing, keychain reads), the whole-process runs of the extension (one payload from a
# cold start; 10,000 payloads through one process on one core), batch sealing (100,000
# messages through one `norvo-push seal --lines`, beside a Python sender), the desktop host's
# latency, and the start-up and memory measurement of scripts/bench-startup.sh. Writes
# bench/results/RESULTS.md, bench/results/STARTUP.md and bench/results/keychain_scaling.png.
#
#   scripts/bench.sh [--quick]
#
# Environment: NORVO_BENCH_BUILD (build folder, default build/release), NORVO_BENCH_CPU (the
# core to pin to, default the last one), NORVO_BENCH_KEEP=1 keeps the raw results folder.
# The machine may be shared: the load average before and after is written into the results,
# and every figure is the median of several repetitions, shown with its spread.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    *) echo "bench: unknown argument '$argument' (known: --quick)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh bench

build=${NORVO_BENCH_BUILD:-build/release}
cpu=${NORVO_BENCH_CPU:-$(($(nproc) - 1))}
if ((quick)); then
  repetitions=3; cold_runs=20; rss_runs=5; stream_runs=3; min_time=0.1; startup_runs=30
else
  repetitions=10; cold_runs=100; rss_runs=30; stream_runs=7; min_time=0.5; startup_runs=60
fi
stream_count=10000
seal_count=100000

echo "== configure and build ($build)" >&2
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j 2 --target benchmarks

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-bench.XXXXXX")
if [[ "${NORVO_BENCH_KEEP:-0}" != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi
pinned=(taskset -c "$cpu")

uptime >"$work/load-before.txt"

# The keychain benchmark fills its keychains (11,010 saves, each a durable commit) in a
# temporary folder; in memory that takes seconds rather than minutes, and the reads it times
# come from the page cache either way.
bench_tmp=${TMPDIR:-/tmp}
if [[ -d /dev/shm && -w /dev/shm ]]; then bench_tmp=/dev/shm; fi

echo "== microbenchmarks (pinned to core $cpu)" >&2
for binary in crypto_bench keychain_bench; do
  TMPDIR=$bench_tmp "${pinned[@]}" "$build/bench/$binary" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=false \
    --benchmark_display_aggregates_only=true --benchmark_min_time="$min_time" \
    --benchmark_out="$work/$binary.json" --benchmark_out_format=json
done

echo "== whole process" >&2
appex="$build/NorvoMacNotificationService.appex"
extension="$appex/Contents/MacOS/NorvoMacNotificationService"
echo_lines="$build/bench/norvo-bench-echo"
access_group=$(/usr/bin/env python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["NorvoKeychainAccessGroup"])' \
  "$appex/Contents/Info.plist")
export NORVO_KEYCHAIN="$work/keychain.db"
# One device, one key: the single payload is the first of the stream.
"$build/bench/norvo-bench-payloads" "$NORVO_KEYCHAIN" "$access_group" "$stream_count" \
  >"$work/stream.jsonl"
head -n 1 "$work/stream.jsonl" >"$work/one.jsonl"

# Measure only runs that open: every output line must hold the sealed title, no line may
# have been left generic.
check_opened() {  # expected-lines output errors
  local expected=$1 output=$2 errors=$3
  local opened
  opened=$(grep -c '"title":"Dana Whitfield"' "$output" || true)
  if [[ "$opened" != "$expected" ]] || grep -q 'left generic' "$errors"; then
    echo "bench: the extension did not open every payload ($opened of $expected)" >&2
    head -3 "$errors" >&2
    exit 1
  fi
}
"$extension" <"$work/one.jsonl" >"$work/one.out" 2>"$work/one.err"
check_opened 1 "$work/one.out" "$work/one.err"
"${pinned[@]}" "$extension" <"$work/stream.jsonl" >"$work/stream.out" 2>"$work/stream.err"
check_opened "$stream_count" "$work/stream.out" "$work/stream.err"

hyperfine --style basic --warmup 5 --runs "$cold_runs" --export-json "$work/cold.json" \
  -n true "/bin/true < '$work/one.jsonl'" \
  -n echo "'$echo_lines' < '$work/one.jsonl' > /dev/null" \
  -n extension "'$extension' < '$work/one.jsonl' > /dev/null 2>&1"

# Peak resident set size of one cold run, in KiB, repeated.
for name in true echo extension; do
  case $name in
    true) command=(/bin/true) ;;
    echo) command=("$echo_lines") ;;
    extension) command=("$extension") ;;
  esac
  for ((i = 0; i < rss_runs; ++i)); do
    /usr/bin/time -f '%M' -o "$work/rss.tmp" "${command[@]}" <"$work/one.jsonl" >/dev/null 2>&1
    echo "$name $(tail -1 "$work/rss.tmp")" >>"$work/rss.txt"
  done
done

hyperfine --style basic --warmup 1 --runs "$stream_runs" --export-json "$work/stream.json" \
  -n echo "${pinned[*]} '$echo_lines' < '$work/stream.jsonl' > /dev/null" \
  -n extension "${pinned[*]} '$extension' < '$work/stream.jsonl' > /dev/null 2>&1"

# Batch sealing: 100,000 messages through one `seal --lines`, beside a straightforward Python
# sender of the same format (cryptography's AESGCM and json, one process), on the same core.
# The Python modules come from the distribution: prefer its interpreter.
python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi
norvo_push="$build/bin/norvo-push"
seal_key="$work/seal.key"
(umask 077 && head -c 32 /dev/urandom | base64 >"$seal_key")
"$build/bench/norvo-bench-messages" "$seal_count" >"$work/messages.jsonl"
"$norvo_push" seal --lines --key-id k1 --key-file "$seal_key" <"$work/messages.jsonl" \
  >"$work/sealed.out"
"$python" bench/tools/seal_lines.py k1 "$seal_key" <"$work/messages.jsonl" >"$work/sealed-python.out"
# Measure only batches that seal every line into a payload that opens.
seal_keychain="$work/seal-keychain.db"
"$norvo_push" --keychain "$seal_keychain" device add --origin https://chat.example.com \
  --key-id k1 --key-file "$seal_key" >/dev/null
for output in sealed.out sealed-python.out; do
  if [[ $(grep -c '"jam"' "$work/$output") != "$seal_count" ]] || grep -q '"error"' "$work/$output"; then
    echo "bench: $output does not hold $seal_count payloads" >&2
    exit 1
  fi
  for line in 1 "$seal_count"; do
    sed -n "${line}p" "$work/$output" |
      "$norvo_push" --keychain "$seal_keychain" open >/dev/null ||
      { echo "bench: line $line of $output does not open" >&2; exit 1; }
  done
done
hyperfine --style basic --warmup 1 --runs "$stream_runs" --export-json "$work/seal.json" \
  -n seal-lines "${pinned[*]} '$norvo_push' seal --lines --key-id k1 --key-file '$seal_key' < '$work/messages.jsonl' > /dev/null" \
  -n python "${pinned[*]} '$python' bench/tools/seal_lines.py k1 '$seal_key' < '$work/messages.jsonl' > /dev/null"

# The desktop host: from a payload line in to the Notify call, one push at a time, 1,000
# pushes, beside the extension's own latency; on a private session bus whose notification
# server is the measuring tool itself.
notify_latency="$build/bench/norvo-bench-notify-latency"
if [[ -x "$notify_latency" ]] && command -v dbus-daemon >/dev/null; then
  read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 |
    paste -s -d ' ')
  DBUS_SESSION_BUS_ADDRESS="$bus_address" "$notify_latency" "$build/bin/norvo-notify" "$appex" \
    "$work/stream.jsonl" 1000 >"$work/notify.json" 2>"$work/notify.err" || {
    kill "$bus_pid"; echo "bench: the desktop host run failed" >&2; tail -3 "$work/notify.err" >&2
    exit 1
  }
  kill "$bus_pid"
  if grep -q 'left generic' "$work/notify.err"; then
    echo "bench: the desktop host run did not open every payload" >&2; exit 1
  fi
fi

uptime >"$work/load-after.txt"

echo "== extension start-up and memory" >&2
NORVO_BENCH_BUILD="$build" NORVO_BENCH_KEEP=0 scripts/bench-startup.sh --runs "$startup_runs"

echo "== report" >&2
mkdir -p bench/results
"$python" bench/report.py --work "$work" --out bench/results --stream-count "$stream_count" \
  --seal-count "$seal_count" \
  --cpu "$cpu" --commit "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  --startup bench/results/STARTUP.md
if [[ "${NORVO_BENCH_KEEP:-0}" == 1 ]]; then echo "bench: raw results kept in $work" >&2; fi
echo "== wrote bench/results/RESULTS.md and bench/results/keychain_scaling.png" >&2
