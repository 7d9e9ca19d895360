#!/usr/bin/env bash
# The real program under the test display: its main window opens and shows its page from
# the embedded table (the log names what the protocol served; the window must be painted;
# the screenshot is kept for a person to look at), a second launch exits at once and brings
# the hidden main window back, and SIGTERM ends it through the exit event with status 0.
# Usage: program_test.sh <mivona-desktop> <screenshot.png>
set -uo pipefail
BIN=$1
SHOT=$2
fail() { echo "FAIL: $*" >&2; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }

LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
MIVONA_LOG="mivona_desktop_lib=info,mivona_desktop_lib::app=debug" "$BIN" 2>"$LOG" &
pid=$!
win=""
for _ in $(seq 1 100); do
  win=$(xdotool search --onlyvisible --name '^Mivona$' 2>/dev/null | head -n1)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "the main window didn't open"

# The page draws after the window maps: wait for the protocol to serve the main page and
# its script, then for the window to show more than one colour (a few tries:
# a page may draw one flat colour while it waits for the core).
served=""
for _ in $(seq 1 100); do
  grep -q 'serving /index.html for' "$LOG" && grep -q 'serving /assets/.*\.js for' "$LOG" && served=1 && break
  sleep 0.1
done
[ -n "$served" ] || fail "the protocol didn't serve the main page and its script: $(cat "$LOG")"
colors=0
for _ in $(seq 1 6); do
  import -window root "$SHOT" 2>/dev/null
  eval "$(xdotool getwindowgeometry --shell "$win")"
  colors=$(convert "$SHOT" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -unique-colors -format '%w' info: 2>/dev/null || echo 0)
  [ "$colors" -ge 8 ] && break
  sleep 0.2
done
# The page keeps its 1120x740; the header bar adds to the height, GTK's frame around the
# window (drawn without a compositor) to both.
frame=$((WIDTH - 1120))
header=$((HEIGHT - 740 - frame))
[ "$frame" -ge 0 ] && [ "$frame" -le 20 ] && [ "$header" -ge 30 ] && [ "$header" -le 80 ] ||
  fail "main window is ${WIDTH}x${HEIGHT}, not a 1120x740 page under a header bar"
# The window carries the program's 32x32 icon for the window manager and task switchers.
icon=$(xprop -id "$win" _NET_WM_ICON 2>/dev/null | head -c 200)
case "$icon" in *"Icon (32 x 32)"*) ;; *) fail "the main window has no 32x32 icon: ${icon:-none}" ;; esac
mean=$(convert "$SHOT" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -colorspace Gray -format '%[fx:mean]' info:)
awk -v m="$mean" 'BEGIN { exit !(m > 0.05) }' || fail "the main window is not painted (mean brightness $mean)"
echo "main window ${WIDTH}x${HEIGHT} at ${X},${Y} shows its page ($colors colours); screenshot: $SHOT"

# Second launch: exits at once, and the running program shows its main window again.
xdotool windowunmap --sync "$win"
timeout 15 "$BIN"
status=$?
[ "$status" -eq 0 ] || fail "second launch ended with status $status"
shown=""
for _ in $(seq 1 50); do
  shown=$(xdotool search --onlyvisible --name '^Mivona$' 2>/dev/null | head -n1)
  [ -n "$shown" ] && break
  sleep 0.1
done
[ -n "$shown" ] || fail "a second launch didn't bring the main window back"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"

kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended the program with status $status"
echo "second launch reopened the main window; SIGTERM ended the program with status 0"
