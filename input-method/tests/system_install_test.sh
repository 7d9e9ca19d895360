#!/usr/bin/env bash
# The input method installed system-wide: with its description in a folder the IBus daemon reads
# (IBUS_COMPONENT_PATH stands in for /usr/share/ibus/component), the daemon lists the engine
# under its display name, and choosing it starts the bundled program, which the daemon accepts as
# the engine's. A copy started afterwards, as Mivona starts the user's, leaves it serving.
# Runs its own session bus and IBus daemon, in a private home.
# Usage: system_install_test.sh <bundled MivonaIME> <mivona-desktop>
set -uo pipefail
program=$1 client=$2

if [ -z "${MIVONA_PRIVATE_BUS:-}" ]; then
  export MIVONA_PRIVATE_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

fail() { echo "FAIL: $*"; [ -f "$XDG_RUNTIME_DIR/ibus.log" ] && cat "$XDG_RUNTIME_DIR/ibus.log"; exit 1; }
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/mivona-ime-system.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
export HOME="$XDG_RUNTIME_DIR/home" XDG_CONFIG_HOME="$XDG_RUNTIME_DIR/home/.config" XDG_CACHE_HOME="$XDG_RUNTIME_DIR/home/.cache"
mkdir -p "$HOME"
daemon=
cleanup() {
  pkill -f "^$program " 2>/dev/null
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

ibus-daemon --panel=disable --emoji-extension=disable >"$XDG_RUNTIME_DIR/ibus.log" 2>&1 &
daemon=$!
for _ in $(seq 1 100); do
  ibus address >/dev/null 2>&1 && ibus list-engine >/dev/null 2>&1 && break
  sleep 0.1
done

ibus list-engine | grep -qx "  mivona - Mivona Dictation" || fail "the engine isn't listed as \"Mivona Dictation\""

# Choosing the engine makes the daemon start the bundled program and wait for it to serve.
answer=$(ibus engine mivona 2>&1)
case "$answer" in *"Set global engine failed"*) fail "the daemon didn't get its engine: $answer" ;; esac
[ "$(ibus engine)" = mivona ] || fail "the engine isn't the current one"
pgrep -f "^$program --client $client\$" >/dev/null || fail "the daemon didn't start $program"

# Mivona's own copy, started now, finds the engine serving and ends.
copy="$XDG_RUNTIME_DIR/copy"
mkdir "$copy" && cp "$(dirname "$program")"/* "$copy/"
timeout 20 "$copy/MivonaIME" --client "$client"
status=$?
[ $status -eq 0 ] || fail "the second engine ended with status $status"
pgrep -f "^$program --client $client\$" >/dev/null || fail "the daemon's engine went away"
echo "ok"
