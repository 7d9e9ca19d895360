// Recordings: meetings, voice notes, uploads and the audio each dictation keeps, their files
// and their status as the tray and the pages show it.
//
// Nothing records on this system yet: no recording runs, `toggle` reports that recording
// isn't available, a dictation keeps no audio, and the calls that end or drop a recording
// find none and do nothing.
//
// Threads: status on any thread; toggle, on_shortcut and stop_all on the main thread; the
// dictation's calls on the dictation's threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/app/app.hpp"

namespace recordings {

using platform::App;

// Written "meeting", "note", "dictation" or "upload".
enum class Kind { meeting, note, dictation, upload };
std::string_view name(Kind kind);

// One running recording.
struct RecordingInfo {
  std::string id;
  Kind kind = Kind::meeting;
  std::string title;
};

// The running recordings, and the recordings being transcribed again with their progress.
struct RecordingStatus {
  std::vector<RecordingInfo> active;
  std::map<std::string, double> transcribing;
};

RecordingStatus status(App& app);
// Starts a recording of that kind, or stops the running one.
void toggle(App& app, Kind kind);
// The transcribe shortcut was pressed.
void on_shortcut(App& app);
// Stops every running recording in full (at exit).
void stop_all(App& app);

// The dictation's "you" track in its pending recording. Destroying it finishes the WAV file.
class DictationAudio {
 public:
  virtual ~DictationAudio() = default;
  virtual mivona::Status write(std::span<const float> samples) = 0;
};

// Makes a dictation's recording directory and its "you" track, and enters the pending
// dictation recording: the dictation writes its audio there while it records. Null when no
// audio is kept. (One call for the steps a dictation takes when it starts.)
mivona::Result<std::unique_ptr<DictationAudio>> open_dictation(App& app, uint64_t dictation_id);
// Drops the pending recording of a dictation that never got going.
void discard_dictation(App& app, uint64_t dictation_id);
// Ends the pending recording with the transcript and the text that was inserted.
void end_dictation(App& app, uint64_t dictation_id, const std::string& text, const std::string& output);
// Notes the program and window a dictation writes into, for its pending recording.
void dictation_context(App& app, uint64_t dictation_id, std::optional<std::string> app_name,
                       std::optional<std::string> window);

}  // namespace recordings
