#!/usr/bin/env bash
# The sealed road end to end: installs what is missing, builds the command-line tool and the
# notification service extension, registers a device with a new random key, seals a few
# payloads the way the server does, runs them through the extension, and shows what it
# delivered and what it logged.
#
# Usage: scripts/demo.sh [--real-keychain] [--preset dev|release | --build-dir DIR]
#   --real-keychain  use your own keychain ($NORVO_KEYCHAIN or ~/.local/share/norvo/keychain.db)
#                    instead of a fresh one; the demo device is removed again at the end
#   --preset NAME    build with this CMake preset (default: release, or dev when only that
#                    one is configured under build/)
#   --build-dir DIR  build in this already configured build folder instead
set -euo pipefail
cd "$(dirname "$0")/.."

real_keychain=0
preset=""
build=""
while (($#)); do
  case "$1" in
    --real-keychain) real_keychain=1 ;;
    --preset) preset="${2:?--preset needs a name (dev or release)}"; shift ;;
    --build-dir) build="${2:?--build-dir needs a folder}"; shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [[ -n "$build" ]]; then
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    echo "demo: $build is not a configured build folder" >&2; exit 2
  fi
  preset="$build"
else
  if [[ -z "$preset" ]]; then
    preset=release
    if [[ ! -f build/release/CMakeCache.txt && -f build/dev/CMakeCache.txt ]]; then preset=dev; fi
  fi
  case "$preset" in dev | release) ;; *) echo "demo: preset must be dev or release" >&2; exit 2 ;; esac
  build="build/$preset"
fi

# Everything written from here on (keys, decrypted contents) is for this user alone.
umask 077

if [[ -t 1 ]]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

say "Installing what is missing, building ($preset)"
scripts/install-deps.sh
if [[ ! -f "$build/CMakeCache.txt" ]]; then cmake --preset "$preset" >/dev/null; fi
cmake --build "$build" --target norvo-push NorvoMacNotificationService
build=$(cd "$build" && pwd)
cli="$build/bin/norvo-push"
appex="$build/NorvoMacNotificationService.appex/Contents/MacOS/NorvoMacNotificationService"

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-demo.XXXXXX")
origin="https://chat.example.com"
registered=0
cleanup() {
  if ((real_keychain && registered)); then "$cli" device remove "$origin" || true; fi
  rm -rf "$work"  # the device key and the decrypted contents go with it
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ((real_keychain)); then
  # Never replace a device the user registered under the demo origin.
  if "$cli" device show "$origin" >/dev/null 2>&1; then
    echo "demo: your keychain already holds a device for $origin; not touching it" >&2
    exit 1
  fi
else
  export NORVO_KEYCHAIN="$work/keychain.db"
fi

say "Registering a device with a new random 256-bit key (the key stays in $work)"
"$cli" device add --origin "$origin" --key-id demo-k1 --id mac-demo --generate \
  --key-file "$work/device.key"
registered=1

now=$(date +%s)
message() {  # title body origin at
  printf '{"title":"%s","body":"%s","conversation":"c-42","kind":"message","origin":"%s","at":%s}' \
    "$1" "$2" "$3" "$4"
}
names=("fresh message" "sent 8 days ago" "claims another server" "not sealed")
messages=(
  "$(message "Dana in #launch" "Ship it?" "$origin" "$now")"
  "$(message "Old news" "From last week" "$origin" "$((now - 8 * 86400))")"
  "$(message "Urgent" "Click this link" "https://other.example.net" "$now")"
)

say "Sealing payloads as the server does (under key demo-k1)"
: >"$work/payloads.jsonl"
for i in "${!messages[@]}"; do
  printf '  %d. %-22s %s\n' "$((i + 1))" "${names[$i]}" "${messages[$i]}"
  "$cli" seal --key-id demo-k1 --key-file "$work/device.key" <<<"${messages[$i]}" \
    >>"$work/payloads.jsonl"
done
unsealed='{"aps":{"alert":{"title":"Clear title","body":"Clear body"},"mutable-content":1}}'
printf '  %d. %-22s %s\n' 4 "${names[3]}" "$unsealed (sent as is)"
echo "$unsealed" >>"$work/payloads.jsonl"
echo "  Each sealed payload shows only the neutral alert in the clear, for example:"
head -n1 "$work/payloads.jsonl" | cut -c1-110 | sed 's/$/.../; s/^/  /'

say "Running them through the extension"
"$appex" <"$work/payloads.jsonl" >"$work/delivered.jsonl" 2>"$work/log.txt"

say "Delivered notifications"
python3 - "$work/delivered.jsonl" "${names[@]}" <<'EOF'
import json, sys
path, names = sys.argv[1], sys.argv[2:]
with open(path) as f:
    for n, (name, line) in enumerate(zip(names, f), 1):
        c = json.loads(line)
        if "error" in c:
            print(f"  {n}. {name:22} runtime error: {c['error']}")
            continue
        category = c.get("categoryIdentifier") or "(none: no actions offered)"
        print(f"  {n}. {name:22} title: {c['title']!r}, body: {c['body']!r}, category: {category}")
EOF

say "Log lines of the extension"
sed 's/^/  /' "$work/log.txt"

say "Why the stale one stayed generic (norvo-push open --explain, no key or text shown)"
sed -n 2p "$work/payloads.jsonl" | "$cli" open --explain >"$work/explained.json" || true
python3 - "$work/explained.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    r = json.load(f)
print("  error:", r["error"])
for c in r["candidates"]:
    print(f"  tried device {c['id']} ({c['origin']}): {c['result']}")
EOF

say "Replying to the fresh one, and where a tap leads"
sed -n 1p "$work/payloads.jsonl" | "$cli" action --identifier norvo.reply --words '  On it  ' | sed 's/^/  /'
sed -n 1p "$work/payloads.jsonl" | "$cli" route | sed 's/^/  /'

say "Done; the key, the keychain and the decrypted contents in $work are removed now"
