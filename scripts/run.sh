#!/usr/bin/env bash
# Starts the program in the desktop session it is run from. mivona-desktop needs an X11
# display (under Wayland, XWayland's): its global shortcuts and typing work through X11.
# Without any display it starts inside a virtual one, where it runs but can't be seen or
# reached from this keyboard (a check that it starts, on a machine without a screen); the
# script says so before it starts.
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/desktop/mivona-desktop"
if [ ! -x "$BIN" ]; then
  echo "run.sh: there is no program at $BIN; build it first (make build)" >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$BIN"
fi
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'TEXT'
run.sh: this Wayland session has no X11 display (DISPLAY is not set). Mivona's shortcuts and
typing need X11: turn XWayland on (or log in to an X11 session) and run `make run` again.
TEXT
  exit 1
fi
if ! command -v xvfb-run >/dev/null; then
  cat >&2 <<'TEXT'
run.sh: there is no display (DISPLAY is not set). Run `make run` in a terminal of your desktop
session, or over `ssh -X`.
TEXT
  exit 1
fi
cat >&2 <<'TEXT'
run.sh: there is no display (DISPLAY is not set), so mivona-desktop starts in a virtual X
display: it runs, but its windows and tray icon can't be seen and this keyboard's shortcuts
don't reach it. Press Ctrl+C to end it. To use Mivona, run `make run` in a terminal of your
desktop session (or over `ssh -X`).
TEXT
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$BIN"
