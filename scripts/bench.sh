#!/usr/bin/env bash
# Runs the benchmarks of a build: every tests/bench program, or only those named after the
# build directory (for example `scripts/bench.sh build dictation_road`). The dictation road, the
# soak, the start-up, the meeting and the recordings page run the real program, so they get a
# private desktop (display, session bus, sound server);
# so does the audio helper's (audio-helper/bench), whose tap needs the sound server.
# Usage: bench.sh [build] [name ...]
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in desktop/tests/bench/*_bench.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n%_bench}")
  done
  names+=(audio_helper)
fi
failed=()
for n in "${names[@]}"; do
  bin="$BUILD/desktop/${n}_bench"
  [ "$n" = audio_helper ] && bin="$BUILD/audio-helper/audio_helper_bench"
  [ -x "$bin" ] || { echo "no benchmark $bin"; failed+=("$n"); continue; }
  echo "== $n"
  if [ "$n" = dictation_road ] || [ "$n" = dictation_soak ] || [ "$n" = startup ] || [ "$n" = meeting_page ] ||
     [ "$n" = recordings_page ] || [ "$n" = audio_helper ]; then
    scripts/with-desktop.sh "$bin" || failed+=("$n")
  else
    "$bin" || failed+=("$n")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed benchmarks: ${failed[*]}"
  exit 1
fi
