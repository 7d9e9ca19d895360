// Recording media: what goes out of and into the store as audio. The export mixes a stored
// recording's tracks into one AAC file for sending; the import turns a media file into a
// recording of kind upload; transcribing again replays a stored recording's tracks through
// the engine page, which reads them back piece by piece (`read_track`), and reports its
// progress and its end. The audio helper does the mixing (`export`) and the decoding
// (`decode`); the records and the register of recordings being transcribed again are the
// store's (`core/recordings.hpp`).
//
// Threads: the export and the import block for the audio helper, so they run on the blocking
// pool; transcribing again and its reports run on the main thread; `read_track` on the task
// runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/app/app.hpp"

namespace recording_media {

using platform::App;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Audio export for sending

// A recording's tracks mixed into one AAC file ("mivona-<id>-<ms>.m4a"), alone in a private
// directory (0700, made afresh) of the temporary folder. The file and its directory go when
// this goes, so an export is never left behind, whatever happens after it.
class ExportedAudio {
 public:
  ExportedAudio(fs::path dir, fs::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  ~ExportedAudio();
  ExportedAudio(const ExportedAudio&) = delete;
  ExportedAudio& operator=(const ExportedAudio&) = delete;
  const fs::path& file() const { return file_; }

 private:
  fs::path dir_;
  fs::path file_;
};

// Mixes the recording's track files (each present track's "<track>.wav", in stored order,
// links not followed) with "mivona-audio export". Blocks until the helper ends, so it runs on
// the blocking pool. Fails with "it's still being recorded" while a session records it, "its
// audio is gone" when no track file is there, "couldn't run the audio helper" or "couldn't
// prepare the audio: <the helper's failure line>"; a failure leaves no file.
mivona::Result<std::unique_ptr<ExportedAudio>> export_audio(App& app, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Track reading

// The most samples one `read_track` answers: the engine page's 30 s piece.
inline constexpr uint64_t kMaxTrackRead = 480000;
// Samples [from, from + count) of a stored track as 32-bit little-endian floats (v / 32768),
// fewer when the track ends first, none from past its end. The id must be a stored
// recording's; a track id with a slash, a backslash or a full stop is refused ("not a
// track: {}"); count above kMaxTrackRead is refused.
mivona::Result<std::vector<uint8_t>> read_track(App& app, std::string_view id, std::string_view track, uint64_t from,
                                                uint64_t count);

// ---------------------------------------------------------------------------------------------
// Transcribing again and media import

// Replays a stored recording's tracks through the engine page: the current transcript is set
// aside as "transcript.previous.jsonl" and a fresh one grows from the page's utterances. When
// an earlier run never ended (the set-aside file is still there), that file stays the one to
// restore and the dead run's partial transcript is dropped, so no utterance comes twice.
// Success when the replay was sent or the recording is being transcribed again already.
// Fails with "it's still being recorded", the store's errors, "there's no audio to
// transcribe", or the engine page's ("speech engine isn't running"; the transcript is then
// put back).
mivona::Status transcribe_again(App& app, std::string_view id);
// The page's progress (0 to 1); a report for a recording that isn't being transcribed again
// stores nothing. The status is published either way.
void transcribing_progress(App& app, std::string_view id, float progress);
// The page's end of a run: the set-aside transcript is deleted after a success and put back
// after a failure. A report for a recording that isn't being transcribed again (twice, or
// after a restart) leaves the files alone.
void finish_transcribing(App& app, std::string_view id, const std::optional<std::string>& error);
// The program's end: every run still transcribing ends as failed, so each transcript set aside
// is put back.
void end_transcriptions_at_exit(App& app);

// How long decoding one media file may take before the decoder counts as hung: far beyond
// what FFmpeg needs for hours of audio, short of a stall that would hold the import forever.
inline constexpr std::chrono::milliseconds kDecodeLimit = std::chrono::minutes(30);
// Turns a media file into a recording of kind upload: its first audio track decoded by the
// audio helper into "upload.wav" (the path made absolute, one argument), the record, an
// empty speaker log, then transcribed again. Blocks for the decode (the blocking pool).
// Answers the new id. Fails with "not a file: {}", "couldn't run the audio decoder",
// "couldn't decode {}" with the helper's line (or the time limit) as its cause, or the
// store's and transcribe_again's errors; a failed import leaves no directory behind.
mivona::Result<std::string> import_media(App& app, const std::string& path,
                                         std::chrono::milliseconds limit = kDecodeLimit);

}  // namespace recording_media
