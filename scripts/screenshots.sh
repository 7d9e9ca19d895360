#!/usr/bin/env bash
# Takes screenshots of the real main window (WebKitGTK under a private X display): the
# onboarding screen (new, and returning without the speech model), Recordings, the window's menu open, Notes (signed out), the Dictation
# history (collapsed, the newest entry expanded, a failed one expanded) and Settings (top, after a save, then a screen at a time down to its
# end), in the light and the dark palette. The program runs on a data folder of its own: a tiny
# synthetic speech model verified in place (no download) and a few dictations of each outcome.
# Usage: scripts/screenshots.sh [BUILD] [OUT]   (defaults: build, build/screenshots)
# Needs xdotool and ImageMagick's import (apt-get install xdotool imagemagick).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
OUT=$(mkdir -p "${2:-$BUILD/screenshots}" && cd "${2:-$BUILD/screenshots}" && pwd)
BIN="$BUILD/desktop/mivona-desktop"
[ -x "$BIN" ] || { echo "no program at $BIN: build first" >&2; exit 1; }
for tool in xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xdotool imagemagick)" >&2; exit 1; }
done

if [ -z "${MIVONA_SHOTS_INNER:-}" ]; then
  WORK=$(mktemp -d /tmp/mivona-shots.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  DATA="$WORK/share/io.mivona.desktop"
  MODEL="$DATA/models/parakeet-tdt-0.6b-v3-int8"
  mkdir -p "$MODEL" "$WORK/config"
  chmod -R 700 "$WORK"

  # The synthetic model set, and a file table naming the digests of its files, so the program
  # verifies them in place and never downloads.
  /usr/bin/python3 "$ROOT/desktop/tests/fixtures/recogniser/make_models.py" "$WORK/sets" >/dev/null
  cp "$WORK/sets/one-word/"{encoder.onnx,decoder.onnx,vocab.txt,nemo128.onnx} "$MODEL/"
  /usr/bin/python3 - "$MODEL" "$WORK/source.json" <<'EOF'
import hashlib, json, os, sys
folder, out = sys.argv[1], sys.argv[2]
remote = {"encoder.onnx": "encoder-model.int8.onnx", "decoder.onnx": "decoder_joint-model.int8.onnx",
          "vocab.txt": "vocab.txt", "nemo128.onnx": "nemo128.onnx"}
files = []
for local, name in remote.items():
    data = open(os.path.join(folder, local), "rb").read()
    files.append({"local": local, "remote": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
json.dump({"base_url": "http://127.0.0.1:9/", "files": files}, open(out, "w"))
EOF

  echo '{"settings": {"onboarded": true}}' >"$DATA/settings.json"

  # History, oldest first as the program appends it: one from yesterday without an app, then
  # today's inserted, failed, cancelled, empty and a long inserted text.
  /usr/bin/python3 - "$DATA/history.jsonl" <<'EOF'
import json, sys, time
now = int(time.time() * 1000)
day = 24 * 3600 * 1000
def entry(i, started, ms, app, outcome, steps):
    return {"id": i, "startedAt": started, "durationMs": ms, "insertion": "from the floating window",
            "app": app, "window": None, "outcome": outcome, "steps": steps}
rows = [
    entry(1, now - day - 3_600_000, 2400, None, {"kind": "inserted", "text": "Remember to water the plants."},
          [{"at": 0, "label": "Started"}, {"at": 2350, "label": "Heard", "text": "remember to water the plants"},
           {"at": 2400, "label": "Pasted", "detail": "29 characters"}]),
    entry(2, now - 3_000_000, 5100, "Firefox", {"kind": "inserted", "text": "Thanks for the notes, I'll send the draft by Friday."},
          [{"at": 0, "label": "Started", "detail": "shortcut held"}, {"at": 4900, "label": "Heard", "text": "thanks for the notes i'll send the draft by friday"},
           {"at": 5050, "label": "Refined", "detail": "pauses, vocabulary"}, {"at": 5100, "label": "Pasted"}]),
    entry(3, now - 2_400_000, 1300, "Terminal", {"kind": "failed", "message": "The speech model is not ready yet."},
          [{"at": 0, "label": "Started"}, {"at": 1200, "label": "Stopped", "detail": "shortcut released"}]),
    entry(4, now - 1_800_000, 800, "Text Editor", {"kind": "cancelled"},
          [{"at": 0, "label": "Started"}, {"at": 800, "label": "Cancelled", "detail": "Esc"}]),
    entry(5, now - 1_200_000, 3000, "Slack", {"kind": "empty"},
          [{"at": 0, "label": "Started"}, {"at": 3000, "label": "Heard", "detail": "silence"}]),
    entry(6, now - 600_000, 12_600, "Thunderbird", {"kind": "inserted", "text":
          "Hi Maria, following up on yesterday's call: the budget for the second quarter is approved, "
          "the design review moves to Thursday at ten, and I'll share the updated timeline with the whole "
          "team before the end of the week so everyone can plan around it. Let me know if anything is missing."},
          [{"at": 0, "label": "Started"}, {"at": 12_400, "label": "Heard", "text": "hi maria following up on yesterday's call"},
           {"at": 12_600, "label": "Pasted"}]),
]
with open(sys.argv[1], "w") as f:
    for r in rows:
        f.write(json.dumps(r) + "\n")
EOF
  chmod 600 "$DATA"/*.json "$DATA/history.jsonl"

  export MIVONA_SHOTS_INNER=1 MIVONA_SHOTS_WORK="$WORK" MIVONA_MODEL_SOURCE="$WORK/source.json"
  "$ROOT/scripts/with-desktop.sh" "$0" "$BUILD" "$OUT"
  exit $?
fi

# Inside the private desktop. with-desktop.sh set its own data folders: use ours.
export XDG_DATA_HOME="$MIVONA_SHOTS_WORK/share" XDG_CONFIG_HOME="$MIVONA_SHOTS_WORK/config"
LOG="$OUT/program.log"

PID=""
# Starts the program and waits for its main window; sets X, Y, WIDTH and HEIGHT.
start() {
  "$BIN" >"$LOG.$1" 2>&1 &
  PID=$!
  local win=""
  for _ in $(seq 1 100); do
    win=$(xdotool search --onlyvisible --name '^Mivona$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.2
  done
  if [ -z "$win" ]; then
    echo "the main window did not appear; see $LOG.$1" >&2
    stop
    exit 1
  fi
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # The page (1120x740) sits under the header bar, inside GTK's frame: clicks count from it.
  PAGE_X=$(((WIDTH - 1120) / 2))
  PAGE_Y=$((HEIGHT - 740 - PAGE_X))
  sleep 4  # set-up poll, model check and fonts
}
stop() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
}
snap() { import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT/$1.png"; }
click() { xdotool mousemove $((X + PAGE_X + $1)) $((Y + PAGE_Y + $2)) click 1; sleep "${3:-1}"; }

# Changes keys of the stored settings record while the program is not running.
store() {
  /usr/bin/python3 - "$XDG_DATA_HOME/io.mivona.desktop/settings.json" "$@" <<'EOF'
import json, sys
path, pairs = sys.argv[1], sys.argv[2:]
record = json.load(open(path))
for pair in pairs:
    key, value = pair.split("=", 1)
    record.setdefault("settings", {})[key] = json.loads(value)
json.dump(record, open(path, "w"))
EOF
}

# The main window in one palette; $1 is the file name suffix.
shoot() {
  local name=$1
  start "main$name"
  snap "recordings$name"
  # The main window's menu, opened from the keyboard (keys go to the window under the pointer).
  xdotool mousemove $((X + PAGE_X + 600)) $((Y + PAGE_Y + 400))
  xdotool key F10
  sleep 0.5
  snap "menu$name"
  xdotool key Escape
  sleep 0.3
  # The navigation column: Recordings, Notes, Dictation, Settings from the top.
  click 60 114 1.5
  snap "notes$name"
  click 60 150 1.5
  snap "history$name"
  click 400 175 1  # the newest entry
  snap "history-expanded$name"
  click 400 515 1  # the failed one: expanding it collapses the newest
  snap "history-failed$name"
  click 60 185 2
  snap "settings$name"
  click 960 413 0.3  # "Play sounds" off: saved at once
  snap "settings-saved$name"
  click 960 413 2
  # Down the section a screen at a time, then to its end.
  xdotool mousemove $((X + PAGE_X + 600)) $((Y + PAGE_Y + 400))
  for n in 2 3 4 5 6; do
    for _ in 1 2 3 4 5 6; do xdotool click 5; done
    sleep 0.5
    snap "settings-$n$name"
  done
  for _ in $(seq 1 40); do xdotool click 5; done
  sleep 0.5
  snap "settings-lower$name"
  stop
}

store onboarded=false appearance='"light"'
start onboarding
snap onboarding
stop
# A returning user whose speech model went missing, with its download failing (the model's
# address is a closed port): the set-up screen says what is missing and why in plain words.
MODEL_DIR="$XDG_DATA_HOME/io.mivona.desktop/models/parakeet-tdt-0.6b-v3-int8"
mv "$MODEL_DIR" "$MODEL_DIR.away"
store onboarded=true
start onboarding-model
snap onboarding-model
stop
rm -rf "$MODEL_DIR"
mv "$MODEL_DIR.away" "$MODEL_DIR"
shoot ""
store appearance='"dark"'
shoot "-dark"
echo "screenshots in $OUT"
