#!/usr/bin/env bash
# Starts the program; without a display it starts inside a virtual one so `make run` works
# on a headless machine too.
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/desktop/mivona-desktop"
if [ -n "${DISPLAY:-}" ]; then
  exec "$BIN"
fi
echo "no DISPLAY: starting mivona-desktop in a virtual display" >&2
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$BIN"
