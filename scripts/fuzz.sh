#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang 19) and runs each one for a while on a
# scratch copy of its seed corpus, one target at a time.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default: 60 s, every target)
#
# Prints executions and coverage (cov/ft of libFuzzer's last stats line) per target. Exits 1
# when any target stopped on a crash, a leak, a timeout or a sanitizer report; the input is kept
# in build/fuzz/artifacts/<target>/ and the whole output in build/fuzz/logs/<target>.log.
# The committed corpus is left as it is, unless FUZZ_GROW_CORPUS=1: then the inputs that add
# coverage are merged into fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(envelope_payload message_open device_json origin action_route extension_line payload_seal)

seconds=60
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all_targets[@]}"); fi
for target in "${targets[@]}"; do
  if [[ ! " ${all_targets[*]} " == *" $target "* ]]; then
    echo "fuzz: unknown target '$target' (known: ${all_targets[*]})" >&2
    exit 2
  fi
done
if ((seconds < 1)); then
  echo "fuzz: seconds per target must be at least 1" >&2
  exit 2
fi

scripts/install-deps.sh fuzz

build=build/fuzz
# One run at a time per build directory: two would build over each other and share the logs.
mkdir -p "$build"
exec 9>"$build/.fuzz.lock"
if ! flock -n 9; then
  echo "== fuzz: waiting for another fuzz run in $build" >&2
  flock 9
fi

echo "== fuzz: configure and build ${targets[*]}" >&2
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]}"

# Stack traces with file and line when a symbolizer is there; the run works without one.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/logs"

# Field from the last libFuzzer stats line of a log ("... cov: 210 ft: 402 ..."), or "-".
stat_field() {
  local field=$1 log=$2 value
  value=$(grep -oE "$field: [0-9]+" "$log" | tail -n 1 | awk '{print $2}' || true)
  echo "${value:--}"
}

failed=()
results=()
for target in "${targets[@]}"; do
  corpus="$scratch/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts"
  cp -R "fuzz/corpus/$target/." "$corpus/"
  echo "== fuzz: $target for ${seconds}s" >&2

  status=0
  nice -n 10 "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?

  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' || true)
  cov=$(stat_field cov "$log")
  ft=$(stat_field ft "$log")
  outcome=ok
  if ((status != 0)) ||
    grep -qE '^==[0-9]+==.*ERROR|runtime error:|^SUMMARY: |Test unit written' "$log"; then
    outcome="FAILED (exit $status)"
    failed+=("$target")
    echo "-- $target: end of $log" >&2
    tail -n 40 "$log" >&2
  elif [[ "${FUZZ_GROW_CORPUS:-0}" == 1 ]]; then
    "$build/fuzz/$target" -merge=1 "fuzz/corpus/$target" "$corpus" >>"$log" 2>&1
  fi
  results+=("$(printf '%-18s %12s %6s %7s  %s' "$target" "${execs:--}" "$cov" "$ft" "$outcome")")
done

printf '%-18s %12s %6s %7s  %s\n' target executions cov ft result
printf '%s\n' "${results[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz: failures in ${failed[*]}; inputs in $build/artifacts/" >&2
  exit 1
fi
