#!/usr/bin/env bash
# Sealed pushes as real desktop notifications, the whole road: a private X display (Xvfb), a
# private session bus, a real notification server (dunst), a push distributor with its push
# service on 127.0.0.1 (the tests' one) and norvo-notify --unifiedpush hosting the extension
# bundle. The host registers the device with the distributor and writes its push subscription;
# the demo's server seals four messages and sends each with `norvo-push send` to that
# subscription; the distributor hands them to the host, which opens and shows them. A
# screenshot of what dunst shows is saved in the build folder (build/<preset>/desktop-demo.png;
# --screenshot docs/desktop-demo.png updates the docs' one); then the "Archive" button of the
# first one is pressed through dunst's own context menu (dunst reports it with ActionInvoked on
# the bus) and the action request norvo-notify produced is printed.
#
# Usage: scripts/desktop-demo.sh [--preset dev|release] [--screenshot PATH]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=""
screenshot=""
while (($#)); do
  case "$1" in
    --preset) preset="${2:?--preset needs a name (dev or release)}"; shift ;;
    --screenshot) screenshot="${2:?--screenshot needs a path}"; shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "desktop-demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [[ -z "$preset" ]]; then
  preset=release
  if [[ ! -f build/release/CMakeCache.txt && -f build/dev/CMakeCache.txt ]]; then preset=dev; fi
fi
case "$preset" in dev | release) ;; *) echo "desktop-demo: preset must be dev or release" >&2; exit 2 ;; esac
build="build/$preset"
screenshot=${screenshot:-$build/desktop-demo.png}

if [[ -t 1 ]]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

say "Installing what is missing, building ($preset)"
scripts/install-deps.sh desktop-demo
if [[ ! -f "$build/CMakeCache.txt" ]]; then cmake --preset "$preset" >/dev/null; fi
cmake --build "$build" --target norvo-notify norvo-push NorvoMacNotificationService
build=$(cd "$build" && pwd)
cli="$build/bin/norvo-push"
notify="$build/bin/norvo-notify"
bundle="$build/NorvoMacNotificationService.appex"

# The demo's own files (a device key among them) are the user's alone; what it leaves behind
# (the build, the screenshot and their folders) gets the usual modes.
shared_umask=$(umask)
umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-desktop-demo.XXXXXX")
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export NORVO_KEYCHAIN="$work/keychain.db"

wait_for() {  # what command...
  local what=$1; shift
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "desktop-demo: gave up waiting for $what; the logs:" >&2
  tail -n 20 "$work"/*.log >&2 || true
  exit 1
}

say "A private X display, session bus and notification server (dunst)"
display=":$((90 + RANDOM % 500))"
Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
wait_for "the X display" xdpyinfo
unset DBUS_SESSION_BUS_ADDRESS
read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --print-address=1 \
  --print-pid=1 | paste -s -d ' ')
export DBUS_SESSION_BUS_ADDRESS
pids+=("$bus_pid")

# dunst's context menu is a dmenu-like program: this one picks the button named in $PICK and
# keeps the menu it was offered, so the demo can show it.
cat >"$work/pick-action" <<'PICK'
#!/bin/sh
tee "$NORVO_DEMO_MENU" | grep -m1 -F "$PICK"
PICK
chmod 700 "$work/pick-action"
cat >"$work/dunstrc" <<DUNSTRC
[global]
    font = DejaVu Sans 11
    width = 440
    height = 200
    origin = top-right
    offset = 12x12
    notification_limit = 0
    frame_width = 2
    frame_color = "#5e81ac"
    separator_height = 2
    padding = 10
    horizontal_padding = 12
    markup = full
    format = "<b>%s</b>\n%b"
    show_indicators = yes
    sort = no
    dmenu = $work/pick-action
[urgency_low]
    background = "#2e3440"
    foreground = "#d8dee9"
    timeout = 0
[urgency_normal]
    background = "#2e3440"
    foreground = "#eceff4"
    timeout = 0
[urgency_critical]
    background = "#3b4252"
    foreground = "#eceff4"
    frame_color = "#bf616a"
    timeout = 0
DUNSTRC
NORVO_DEMO_MENU="$work/menu.txt" PICK="#Archive (Dana in #launch)" dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
# Asked only of the bus: a call to org.freedesktop.Notifications before dunst has the name
# would make the bus start the system's own server, with its default configuration.
dunst_on_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
}
wait_for "dunst on the bus" dunst_on_bus
echo "  display $display, dunst $(dunst -v | sed -n 's/.* \([0-9][0-9.]*\) .*/\1/p'), capabilities:"
dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
  /org/freedesktop/Notifications org.freedesktop.Notifications.GetCapabilities |
  sed -n 's/^ *string "\(.*\)"/\1/p' | paste -s -d ' ' | sed 's/^/  /'

say "A push distributor on the bus, its push service on 127.0.0.1"
distributor=org.unifiedpush.Distributor.demo
/usr/bin/python3 desktop/tests/support/test_distributor.py --name "$distributor" \
  </dev/null >"$work/distributor.events" 2>"$work/distributor.log" &
pids+=($!)
wait_for "the distributor" grep -q '"event": "ready"' "$work/distributor.events"
sed -n 's/.*"port": \([0-9]*\).*/  '"$distributor"', push service on 127.0.0.1:\1/p' \
  "$work/distributor.events"

say "Registering a device with a new random key; norvo-notify registers it with the distributor"
origin="https://chat.example.com"
"$cli" device add --origin "$origin" --key-id demo-k1 --id mac-demo --generate \
  --key-file "$work/device.key" >/dev/null
"$notify" --bundle "$bundle" --unifiedpush --distributor "$distributor" </dev/null \
  >"$work/answers.jsonl" 2>"$work/host.log" &
pids+=($!)
wait_for "the device's push subscription" grep -q '"pushSubscription"' "$work/answers.jsonl"
# What the application hands its server: the subscription (its auth secret is the server's
# business only, so the demo shows the endpoint).
"$cli" device subscription --origin "$origin" >"$work/subscription.json"
/usr/bin/python3 -c 'import json, sys; print("  endpoint:", json.load(sys.stdin)["endpoint"])' \
  <"$work/subscription.json"
sed -n 's/.*"event": "registered", "version": \([12]\).*/  registered through Distributor\1/p' \
  "$work/distributor.events"
"$cli" vapid generate --key-file "$work/vapid.pem" >/dev/null

say "The server seals four messages and sends each to the subscription"
now=$(date +%s)
message() {  # title body kind conversation at
  printf '{"title":"%s","body":"%s","conversation":"%s","kind":"%s","origin":"%s","at":%s}' \
    "$1" "$2" "$4" "$3" "$origin" "$5"
}
names=("a message" "an assignment" "a comment" "sent 8 days ago")
messages=(
  "$(message "Dana in #launch" "Ship it? The <b>release</b> notes are in & signed off." message c-42 "$now")"
  "$(message "Ravi assigned you" "Customer can't log in since Tuesday" assigned c-77 "$now")"
  "$(message "Mia commented" "Looks good to me, one typo on line 3" comment c-91 "$now")"
  "$(message "Old news" "From last week" message c-12 "$((now - 8 * 86400))")"
)
: >"$work/payloads.jsonl"
for i in "${!messages[@]}"; do
  printf '  %d. %-16s %s\n' "$((i + 1))" "${names[$i]}" "${messages[$i]}"
  "$cli" seal --key-id demo-k1 --key-file "$work/device.key" <<<"${messages[$i]}" \
    >>"$work/payloads.jsonl"
done

while read -r payload; do
  "$cli" send --subscription "$work/subscription.json" --vapid-key-file "$work/vapid.pem" \
    --subject mailto:ops@chat.example.com --allow-insecure-endpoint <<<"$payload" |
    sed 's/^/  norvo-push send: /'
done <"$work/payloads.jsonl"
handed=$(grep -c '"event": "delivered"' "$work/distributor.events" || true)
echo "  the distributor handed $handed of them to norvo-notify"
displayed() { test "$(dunstctl count displayed)" = "$1"; }
wait_for "four notifications on screen" displayed 4
sleep 0.5  # dunst draws right after it counts
import -display "$display" -window root "$work/screen.png"
# Only the notifications, on a narrow margin.
(
  umask "$shared_umask"
  mkdir -p "$(dirname "$screenshot")"
  convert "$work/screen.png[0]" -trim +repage -bordercolor "#1b1f27" -border 12 "$screenshot"
)
echo "  screenshot: $screenshot"

say "Pressing \"Archive\" on the first notification through dunst's context menu"
dunstctl context
wait_for "the action request" grep -q '"actionRequest"' "$work/answers.jsonl"
echo "  dunst offered:"
sed 's/^/    /; $a\\' "$work/menu.txt"
echo "  norvo-notify wrote:"
grep '"actionRequest"' "$work/answers.jsonl" | sed 's/^/    /'

say "What norvo-notify logged (case names only, never a title or a body)"
sed 's/^/  /' "$work/host.log"
