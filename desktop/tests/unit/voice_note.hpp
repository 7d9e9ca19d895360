// A finished voice note on disk, as the note-sending and quit tests start from: its record and
// one track of a short tone (0.3 s of 440 Hz at 16 kHz).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/wav.hpp"
#include "core/recordings.hpp"
#include "stores_support.hpp"

namespace voice_note_test {

inline void put_voice_note(const std::filesystem::path& dir, const std::string& id) {
  recordings::RecordingInfo r;
  r.id = id;
  r.kind = recordings::Kind::note;
  r.title = "Voice note";
  r.started_at = 1733900000000;
  r.ended_at = 1733900001000;
  r.tracks = {recordings::Track::you()};
  stores_test::write_file(dir / "recording.json", recordings::pretty(r));
  auto wav = mivona::wav::Writer::create(dir / "you.wav");
  ASSERT_TRUE(wav.ok());
  std::vector<float> tone(4800);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 16000));
  ASSERT_TRUE((*wav)->write(tone).ok());
  ASSERT_TRUE((*wav)->finish().ok());
}

}  // namespace voice_note_test
