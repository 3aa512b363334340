#!/usr/bin/env bash
# Measures the extension's start-up and peak memory for one opened payload with its key in the
# keychain file beside the same bundle set to the keyring (NorvoKeyStore secret-service), on a
# real GNOME Keyring daemon on a private bus (secret-service-store/tests/keyring_session.py),
# with bench/startup.py, the same rounds for both. Writes its section of
# bench/results/SECRET_SERVICE.md (between its own markers; the rest of the file is left as it
# is).
#
#   scripts/bench-keyring-startup.sh [--runs N] [--compare LABEL=PROGRAM]...
#     --runs N         runs of each program (default 30)
#     --compare L=P    also measure program P (an earlier build of the extension, say), with
#                      its key in the keychain file, shown as row L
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
    *) echo "bench-keyring-startup: unknown argument '$1' (see the head of this script)" >&2
       exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh bench

build=${NORVO_BENCH_BUILD:-build/release}
echo "== configure and build ($build)" >&2
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j 2 --target NorvoMacNotificationService norvo-bench-echo \
  norvo-bench-payloads norvo-push

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-keyring-startup.XXXXXX")
if [[ "${NORVO_BENCH_KEEP:-0}" != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi
python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi
appex="$build/NorvoMacNotificationService.appex"
access_group=$("$python" -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["NorvoKeychainAccessGroup"])' \
  "$appex/Contents/Info.plist")
export NORVO_KEYCHAIN="$work/keychain.db"
"$build/bench/norvo-bench-payloads" "$NORVO_KEYCHAIN" "$access_group" 1 >"$work/one.jsonl"

# The same bundle, its Info.plist set to the keyring.
cp -a "$appex" "$work/keyring.appex"
"$python" - "$work/keyring.appex/Contents/Info.plist" <<'EOF'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
info["NorvoKeyStore"] = "secret-service"
with open(sys.argv[1], "wb") as f:
    plistlib.dump(info, f)
EOF
extension="$appex/Contents/MacOS/NorvoMacNotificationService"
keyring_extension="$work/keyring.appex/Contents/MacOS/NorvoMacNotificationService"
shared=$(ldd "$extension" | awk '$1 !~ /vdso/ {print $1}' | paste -sd, - | sed 's/,/, /g')

compare_args=""
if ((${#compare[@]})); then compare_args=$(printf '%q ' "${compare[@]}"); fi
# Inside the keyring's session: the device goes into the keyring from a copy of the keychain
# (so that both stores hold it), the keyring bundle is checked to open the payload, and both
# are measured in the same rounds.
cat >"$work/inside.sh" <<EOF
set -euo pipefail
cp "$NORVO_KEYCHAIN" "$work/moved.db"
"$build/bin/norvo-push" --keychain "$work/moved.db" --access-group "$access_group" \
  device migrate --to secret-service >&2
grep -q '"title":"Dana Whitfield"' < <("$keyring_extension" < "$work/one.jsonl" 2>/dev/null) ||
  { echo "bench-keyring-startup: the keyring bundle did not open the payload" >&2; exit 1; }
"$python" bench/startup.py --extension "$extension" --echo "$build/bench/norvo-bench-echo" \
  --payload "$work/one.jsonl" --compare "keyring=$keyring_extension" $compare_args \
  --runs "$runs" --out "$work" --linking "with these shared libraries: $shared" >/dev/null
EOF
"$python" secret-service-store/tests/keyring_session.py -- bash "$work/inside.sh"

# Only the table of the rows measured together, beside how the extension was linked.
section=$("$python" - "$work/startup.md" "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  "$runs" <<'EOF'
import sys
lines = open(sys.argv[1]).read().splitlines()
start = next(i for i, line in enumerate(lines) if line.startswith("| Program |"))
end = next(i for i in range(start, len(lines)) if not lines[i].startswith("|"))
# startup.py names the rows for its own report; here the store is what tells them apart.
names = {"Extension, one opened payload, real keychain": "Extension, key in the keychain file",
         "keyring": "Extension, key in the keyring"}
table = []
for line in lines[start:end]:
    cells = line.split(" | ")
    first = cells[0].removeprefix("| ")
    cells[0] = "| " + names.get(first, first)
    table.append(" | ".join(cells))
print(f"Commit `{sys.argv[2]}`, produced by `scripts/bench-keyring-startup.sh` "
      f"({sys.argv[3]} runs of each program; medians).")
print()
print("One payload opened by the same extension bundle, its Info.plist naming the keychain file "
      "(the default) or the keyring (NorvoKeyStore secret-service) on a GNOME Keyring daemon on a "
      "private session bus; /bin/true and a trivial C++ line echo beside them, in the same rounds. "
      "The keyring's row includes loading libsecret (and GLib, GIO) with dlopen, connecting to "
      "the bus, opening an encrypted session with the service and searching the collection.")
print()
print("\n".join(table))
EOF
)
results=bench/results/SECRET_SERVICE.md
mkdir -p bench/results
touch "$results"
"$python" - "$results" "$section" <<'EOF'
import sys
path, section = sys.argv[1], sys.argv[2]
begin, end = "<!-- extension-startup: begin -->", "<!-- extension-startup: end -->"
text = open(path).read()
block = f"{begin}\n## Extension start-up and peak memory: keychain file and keyring\n\n{section}\n{end}"
if begin in text and end in text:
    text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = (text.rstrip("\n") + "\n\n" if text.strip() else "") + block + "\n"
open(path, "w").write(text)
EOF
if [[ "${NORVO_BENCH_KEEP:-0}" == 1 ]]; then echo "bench-keyring-startup: raw results kept in $work" >&2; fi
echo "== wrote its section of $results" >&2
