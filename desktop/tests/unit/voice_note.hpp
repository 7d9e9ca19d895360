// A finished voice note on disk, as the note-sending and quit tests start from: its record, one
// track of a 440 Hz tone at 16 kHz and, when it has words, one line of transcript. Its id is the
// moment it started (milliseconds since the epoch), so the newer notes list first.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/wav.hpp"
#include "core/recordings.hpp"
#include "stores_support.hpp"

namespace voice_note_test {

struct VoiceNote {
  std::string title = "Voice note";
  size_t samples = 4800;       // of the tone: 0.3 s
  uint64_t length_ms = 1000;   // from its start to its end, as its record says
  std::string said;            // the transcript's one line, none when empty
};

inline void put_voice_note(const std::filesystem::path& dir, const std::string& id, const VoiceNote& note = {}) {
  recordings::RecordingInfo r;
  r.id = id;
  r.kind = recordings::Kind::note;
  r.title = note.title;
  r.started_at = std::stoull(id);
  r.ended_at = r.started_at + note.length_ms;
  r.tracks = {recordings::Track::you()};
  stores_test::write_file(dir / "recording.json", recordings::pretty(r));
  auto wav = mivona::wav::Writer::create(dir / "you.wav");
  ASSERT_TRUE(wav.ok());
  std::vector<float> tone(note.samples);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 16000));
  ASSERT_TRUE((*wav)->write(tone).ok());
  ASSERT_TRUE((*wav)->finish().ok());
  if (note.said.empty()) return;
  recordings::Utterance u{.id = recordings::Utterance::make_id("you", 0), .speaker = "you", .start_ms = 0,
                          .end_ms = note.length_ms, .text = note.said};
  stores_test::write_file(dir / "transcript.jsonl", recordings::to_json(u).dump() + "\n");
}

}  // namespace voice_note_test
