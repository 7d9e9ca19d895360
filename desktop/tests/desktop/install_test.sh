#!/usr/bin/env bash
# An installed copy runs from anywhere: `cmake --install` into a fresh prefix lays out
# bin/mivona-desktop (a link), lib/mivona with the program, its ONNX Runtime and every helper
# program the build made; started through the link from another folder with a home of its
# own, the program loads its libraries from lib/mivona, looks for its helpers in
# lib/mivona/resources, serves its embedded pages and ends on SIGTERM with status 0.
# Usage: install_test.sh <build dir>
set -uo pipefail
BUILD=$1
fail() { echo "FAIL: $*" >&2; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 || fail "install failed: $(cat "$WORK/install.log")"

APP=$PREFIX/lib/mivona
[ -L "$PREFIX/bin/mivona-desktop" ] || fail "bin/mivona-desktop is not a link"
[ "$(readlink -f "$PREFIX/bin/mivona-desktop")" = "$(readlink -f "$APP/mivona-desktop")" ] ||
  fail "bin/mivona-desktop doesn't lead to lib/mivona/mivona-desktop"
[ -x "$APP/mivona-desktop" ] || fail "lib/mivona/mivona-desktop is missing"
onnx=$(ldd "$APP/mivona-desktop" | awk '/libonnxruntime/ { print $3 }')
[ "$(readlink -f "$onnx")" = "$(readlink -f "$APP/libonnxruntime.so.1")" ] ||
  fail "the installed program loads ONNX Runtime from '${onnx:-nowhere}', not from lib/mivona"
[ -d "$APP/resources" ] || fail "lib/mivona/resources is missing"
[ -f "$APP/.mivona-install" ] || fail "lib/mivona is not marked as an install the program may update"
# Only the update test's own program takes a feed and an authority from its environment.
! grep -q MIVONA_UPDATE_TEST "$APP/mivona-desktop" || fail "the installed program reads the update test's settings"
helpers=0
for built in "$BUILD"/desktop/resources/*; do
  [ -f "$built" ] && [ -x "$built" ] || continue
  name=$(basename "$built")
  [ -x "$APP/resources/$name" ] || fail "the helper $name is not installed in lib/mivona/resources"
  helpers=$((helpers + 1))
done

HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
LOG=$WORK/stderr.log
(cd / && exec env HOME="$HOME_DIR" XDG_DATA_HOME="$HOME_DIR/.local/share" XDG_CONFIG_HOME="$HOME_DIR/.config" \
  MIVONA_LOG="mivona_desktop_lib=info,mivona_desktop_lib::app=debug" "$PREFIX/bin/mivona-desktop" 2>"$LOG") &
pid=$!
served=""
for _ in $(seq 1 150); do
  grep -q 'serving /index.html for' "$LOG" && served=1 && break
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended: $(cat "$LOG")"
  sleep 0.1
done
[ -n "$served" ] || fail "the installed program didn't serve its main page: $(cat "$LOG")"
grep -qF "helper programs in $(readlink -f "$APP")/resources" "$LOG" ||
  fail "the installed program looks for its helpers elsewhere: $(grep 'helper programs in' "$LOG")"

kill -TERM "$pid"
wait "$pid"
status=$?
pid=""
[ "$status" -eq 0 ] || fail "SIGTERM ended the installed program with status $status"
echo "installed into $PREFIX with $helpers helper program(s); the installed copy served its pages and ended with status 0"
