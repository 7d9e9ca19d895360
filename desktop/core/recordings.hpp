// Recordings: the store of everything the program records (meetings, voice notes, the audio
// of each dictation, imported media), one directory per recording under
// <data directory>/recordings, with its metadata "recording.json", one WAV file per track,
// its transcript "transcript.jsonl" and speaking hints "hints.json"; the list and status the
// pages and the tray show; the dictation's recording from its start to its end.
//
// A recording id is the creation time in Unix milliseconds, "-<n>" added when that name was
// taken ("1733900000000", "1733900000000-1"). Every id that arrives from a page passes
// `recording_dir`, which refuses any other shape and anything but a real directory right
// inside the recordings folder. Directories are 0700, files 0600; "recording.json" is
// replaced whole through a temporary file.
//
// A session is a meeting or a voice note that runs: its microphone feeds the "you" track
// and, for a meeting, the system's audio output (the audio helper's `tap`) feeds "others".
// Each track's chunks go to the engine page under the track's tag and to its WAV file. A
// note or dictation started while a meeting runs is an aside of that meeting: its microphone
// track records silence until the aside ends.
//
// Threads: the store's operations take no lock of their own and run on any thread; `list`
// and the commands run on the main thread; the dictation's calls on the dictation's threads.
// Sessions start and stop on the main thread, the blocking pool or a plain thread; each track
// sink lives on its capture or tap reader thread. Each mutex of `Recordings` guards only its
// own member and none is held across file work, process waits or thread joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/audio.hpp"
#include "core/helpers.hpp"
#include "core/meeting.hpp"
#include "core/notes.hpp"
#include "core/source.hpp"
#include "core/speakers.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace recordings {

using platform::App;
namespace fs = std::filesystem;

// Written "meeting", "note", "dictation" or "upload".
enum class Kind { meeting, note, dictation, upload };
std::string_view name(Kind kind);

// Where a track's audio comes from: written "microphone", "systemAudio", "upload".
enum class Source { microphone, system_audio, upload };
std::string_view name(Source source);

// One audio track; its audio is "<id>.wav" in the recording's directory.
struct Track {
  std::string id;
  std::string label;
  Source source = Source::microphone;
  // The microphone track {"you", "You", microphone}.
  static Track you();
};

// The metadata of one recording, in the key order of "recording.json".
struct RecordingInfo {
  std::string id;
  std::optional<Kind> kind;
  std::string title;
  std::optional<std::string> app;     // meetings: the meeting app; dictations: the target app
  std::optional<std::string> window;  // dictations: the target window's title
  std::optional<std::string> during;  // an aside: the id of the meeting it was made in
  uint64_t started_at = 0;            // Unix ms (the time that named the directory)
  std::optional<uint64_t> ended_at;   // absent while running or after an interruption
  std::vector<Track> tracks;
  std::optional<std::string> output;  // dictations: the text delivered
  std::optional<notes::SentNote> note;
  std::optional<source::Source> source;
  // Folded from the speaker event log by `list` only; never read from or written to the file.
  std::vector<speakers::Speaker> speakers;
};

// Compact JSON as the pages get it: `note` and `source` left out when absent, `speakers`
// when empty, the other optional keys written as null.
mivona::Json to_json(const RecordingInfo& info);
// Every key may be missing; unknown keys are ignored; a wrong type, a kind or source outside
// the known names, or a track without one of its three keys fails the whole record.
mivona::Result<RecordingInfo> read_info(const mivona::Json& j);
// The file form: two-space indentation, UTF-8 as is, no line break at the end.
std::string pretty(const RecordingInfo& info);

// Who the call application showed speaking during a span.
struct Hint {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::vector<std::string> speaking;
  std::string source;
};

// The running asides of one meeting. The meeting's microphone sink and each of its asides
// share it, so an aside that outlives its meeting never silences a later meeting.
using AsideCount = std::shared_ptr<std::atomic<int>>;

// The running system-audio tap of a meeting: the helper (its input closed ends the capture)
// and the thread that turns its output into the "others" track.
struct SystemAudio {
  std::unique_ptr<helpers::AudioRun> helper;
  std::thread reader;
};

// A running recording session.
struct Session {
  RecordingInfo info;                              // as written at the start; `ended_at` empty
  std::optional<meeting::MeetingApp> application;  // the meeting's application, if any
  fs::path dir;
  std::optional<audio::Recording> microphone;
  std::optional<SystemAudio> system_audio;
  AsideCount asides;          // a meeting's own count of running asides
  AsideCount aside_of;        // an aside: the count of the meeting it was made in
  std::vector<Hint> hints;         // speaking hints collected while it runs
  std::optional<std::chrono::steady_clock::time_point> last_capture;  // of the call application
};

// The recordings module's shared state, registered at start-up.
struct Recordings {
  explicit Recordings(std::shared_ptr<mivona::Clock> clock = mivona::Clock::system()) : clock(std::move(clock)) {}

  std::shared_ptr<mivona::Clock> clock;
  // Dictations that have started and not yet ended, by dictation id.
  std::mutex dictations_mutex;
  std::map<uint64_t, RecordingInfo> dictations;
  // Recordings being transcribed again, with their progress from 0 to 1.
  std::mutex transcribing_mutex;
  std::map<std::string, float> transcribing;
  // Running sessions, in the order they started.
  std::mutex sessions_mutex;
  std::vector<Session> sessions;
  // The next engine stream tag of a live track (0 is the dictation's).
  std::atomic<uint32_t> next_tag{1};
};

// The running recordings, and the recordings being transcribed again with their progress.
struct RecordingStatus {
  std::vector<RecordingInfo> active;
  std::map<std::string, float> transcribing;
};
mivona::Json to_json(const RecordingStatus& status);

// ---------------------------------------------------------------------------------------------
// The store

// <data directory>/recordings (not created here).
mivona::Result<fs::path> recordings_dir(App& app);

// True for the store's own id shape: decimal Unix ms without leading zeros, optionally "-"
// and a counter from 1.
bool valid_id(std::string_view id);

// The directory of the recording `id`: refuses an id of another shape, and a name that is
// anything but a real directory (a link, a file) inside the recordings folder. A missing
// directory fails with `missing` set, so readers can answer "nothing" for it.
struct DirError {
  mivona::Error error;
  bool missing = false;
};
std::variant<fs::path, DirError> recording_dir(App& app, std::string_view id);

struct NewDir {
  std::string id;
  fs::path dir;
  uint64_t started_at = 0;
};
// Makes a new, empty recording directory named by the current Unix ms (the recordings
// folder is created on first use). A name already taken, or one taken by a call racing this
// one, moves on to "<ms>-1", "<ms>-2", ...
mivona::Result<NewDir> new_dir(App& app);

// Reads and writes <dir>/recording.json. The write replaces the file whole (temporary file,
// flush, rename), mode 0600.
mivona::Result<RecordingInfo> load_info(const fs::path& dir);
mivona::Status save_info(const fs::path& dir, const RecordingInfo& info);

// ---------------------------------------------------------------------------------------------
// List, status and metadata updates

// Every readable recording, newest first (equal starts keep the listing's order). Records
// that can't be read are skipped and left as they are. Each call reads the folder's names;
// a record is read again only when its name is new or the store's own write changed it (a
// record edited by hand in place shows after a restart).
std::vector<RecordingInfo> list(App& app);

RecordingStatus status(App& app);
// Publishes the status: the tray's recording items and the event "recording".
void set_status(App& app);
// The running session of that kind, if any.
std::optional<RecordingInfo> active(App& app, Kind kind);

// Replace the title or the note of a stored recording, then emit "recordings-changed".
mivona::Status set_title(App& app, std::string_view id, const std::string& title);
mivona::Status set_note(App& app, std::string_view id, const notes::SentNote& note);

// Starts a session of that kind ("meeting" or "note"; "upload" runs as a note) for the
// meeting application, if any: its name gives the title ("Zoom meeting") and the record's
// `app`, the identity the audio helper reported its `meetingBundle`. Success without a change
// when one of that kind runs already.
// Fails with "dictations are recorded by the dictation itself", the store's or the engine
// page's error ("speech engine isn't running"), or "couldn't open the microphone"; a failed
// start leaves no directory behind.
mivona::Status start(App& app, Kind kind, std::optional<meeting::MeetingApp> application = std::nullopt);
// Stops the running session `id`: both tracks end and their WAV files are finished, the
// record gets its end time. An id that isn't running changes nothing (logged).
void stop(App& app, std::string_view id);
// Starts a recording of that kind (a meeting for the meeting application holding the
// microphone, if any), or stops the running one (on a plain thread).
void toggle(App& app, Kind kind);
// The transcribe shortcut was pressed: stops a running note, else starts a meeting for the
// meeting application holding the microphone when no meeting runs, else a note.
void on_shortcut(App& app);

// What meeting detection does to the running meeting. Each takes the sessions lock for itself.
// The application of the first running meeting, if it has one.
std::optional<meeting::MeetingApp> meeting_app(App& app);
// Sets CALL_MUTED; a change is logged.
void set_call_muted(bool muted);
// Adds who the call application shows speaking now to the running recording `id`: the last
// hint grows when it names the same people and ended at most a second ago.
void add_hint(App& app, std::string_view id, const std::vector<std::string>& speaking, const std::string& source);
// Writes the call application's accessibility tree into the recording's "calls" folder, at
// most every 5 s; a failure is logged.
void capture_call(App& app, std::string_view id, int32_t pid);
// Stops every running recording in full (at exit).
void stop_all(App& app);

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
// Transcript and speaking hints

// A speaker embedding; `vector` left out when empty.
struct Fingerprint {
  std::string model;
  std::vector<float> vector;
};

// The model name stored with every fingerprint the engine page reports.
inline constexpr std::string_view kFingerprintModel = "wespeaker-voxceleb-resnet34-LM@f0c48c29";

// One transcribed stretch of one track; keys in field order, `fingerprint` left out when
// absent.
struct Utterance {
  std::string id;       // "<speaker>-<startMs>"
  std::string speaker;  // the track id
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;
  std::optional<Fingerprint> fingerprint;

  static std::string make_id(std::string_view speaker, uint64_t start_ms);
};
mivona::Json to_json(const Utterance& u);
mivona::Result<Utterance> read_utterance(const mivona::Json& j);

// Appends the utterance to the recording's transcript (the directory is not created; a
// failure is a warning), adds a debug entry and emits "recording-utterance" without the
// fingerprint's vector.
void on_utterance(App& app, std::string_view id, const Utterance& utterance, std::optional<uint32_t> voice);
// The transcript sorted by start (stable); empty when missing. Lines that don't parse are
// skipped; a line that isn't UTF-8 ends the reading.
std::vector<Utterance> transcript(App& app, std::string_view id);
// The transcript as the main window gets it: fingerprints without their vectors.
std::vector<Utterance> shown_transcript(App& app, std::string_view id);
std::vector<Hint> load_hints(App& app, std::string_view id);
// The single name whose hints cover at least half of [start, end], if any.
std::optional<std::string> hinted(const std::vector<Hint>& hints, uint64_t start_ms, uint64_t end_ms);
// (start, name) for each utterance of `speaker` that a hint names.
std::vector<std::pair<uint64_t, std::string>> speaker_hints(App& app, std::string_view id, std::string_view speaker);

// ---------------------------------------------------------------------------------------------
// Track audio

// A track's WAV file: 16-bit PCM, mono, 16 kHz, 44-byte header whose sizes `finish` writes.
class Wav {
 public:
  static mivona::Result<std::unique_ptr<Wav>> create(const fs::path& file);
  ~Wav();
  // Appends the samples, limited to -1 ... 1, as 16-bit integers.
  mivona::Status write(std::span<const float> samples);
  // Writes the sizes into the header and closes the file; later calls do nothing.
  mivona::Status finish();
  uint64_t samples() const { return samples_; }

 private:
  explicit Wav(std::FILE* file) : file_(file) {}
  std::FILE* file_;
  uint64_t samples_ = 0;
};

// Set while the call application shows the user muted: the running meeting's microphone
// track records silence. Cleared when a meeting stops.
extern std::atomic<bool> CALL_MUTED;

// Where the samples of an open WAV file lie. A data size of 0, of 0xFFFFFFFF or larger than
// the file (a header never finished, or a file past 4 GiB) is read to the file's end. Fails
// with "no audio in the file" when no "data" chunk comes before the end.
struct WavData {
  uint64_t offset = 0;
  uint64_t samples = 0;
};
mivona::Result<WavData> wav_data(int fd);
mivona::Result<uint64_t> wav_samples(const fs::path& file);

// The most samples one `read_track` answers: the engine page's 30 s piece.
inline constexpr uint64_t kMaxTrackRead = 480000;
// Samples [from, from + count) of a stored track as 32-bit little-endian floats (v / 32768),
// fewer when the track ends first, none from past its end. The id must be a stored
// recording's; a track id with a slash, a backslash or a full stop is refused ("not a
// track: {}"); count above kMaxTrackRead is refused.
mivona::Result<std::vector<uint8_t>> read_track(App& app, std::string_view id, std::string_view track, uint64_t from,
                                                uint64_t count);

// Rewrites the header of every track of an unfinished recording (no end time: the program
// ended during it) from the file's length. Run at start-up, before any session starts.
void repair_unfinished(App& app);

// The sink of one live track: silence while `asides` is above 0 or the call is muted (when
// `asides` is given: a meeting's microphone), then the engine page under `tag`, then the
// track's file. Destroying it finishes the file.
class TrackSink : public audio::Sink {
 public:
  static mivona::Result<std::unique_ptr<TrackSink>> create(App& app, const fs::path& dir, const Track& track,
                                                           uint32_t tag, AsideCount asides);
  ~TrackSink() override;
  void audio(std::vector<float> samples) override;

 private:
  TrackSink(App& app, uint32_t tag, std::unique_ptr<Wav> wav, AsideCount asides)
      : app_(app), tag_(tag), wav_(std::move(wav)), asides_(std::move(asides)) {}
  App& app_;
  uint32_t tag_;
  std::unique_ptr<Wav> wav_;
  AsideCount asides_;
  std::vector<float> zeros_;
};

// Starts the audio helper's `tap` of everything this computer plays except this program, into
// the "others" track. None when it can't (the warning "recording without the other side: {}"
// is logged; the helper is stopped and reaped).
std::optional<SystemAudio> tap_system_audio(App& app, const fs::path& dir, const Track& track, uint32_t tag);

// ---------------------------------------------------------------------------------------------
// Dictations kept as recordings

// The dictation's "you" track in its pending recording. Destroying it finishes the WAV file
// and ends its aside.
class DictationAudio {
 public:
  DictationAudio(std::unique_ptr<Wav> wav, AsideCount aside_of) : wav_(std::move(wav)), aside_of_(std::move(aside_of)) {}
  ~DictationAudio();
  mivona::Status write(std::span<const float> samples) { return wav_->write(samples); }

 private:
  std::unique_ptr<Wav> wav_;
  AsideCount aside_of_;  // the meeting's count this dictation raised, if an aside
};

// Makes a dictation's recording directory and its "you" track, and enters the pending
// dictation recording: the dictation writes its audio there while it records. Null when the
// program keeps no recordings (no `Recordings` state). (One call for the steps a dictation
// takes when it starts.)
mivona::Result<std::unique_ptr<DictationAudio>> open_dictation(App& app, uint64_t dictation_id);
// Stores the application and window the dictation's text is for.
void dictation_context(App& app, uint64_t dictation_id, std::optional<std::string> app_name,
                       std::optional<std::string> window_title);
// Drops the pending recording of a dictation that never got going, or was cancelled.
void discard_dictation(App& app, uint64_t dictation_id);
// Ends the pending recording with the transcript and the text that was inserted: stored
// when either holds more than white space, else removed; then "recordings-changed".
void end_dictation(App& app, uint64_t dictation_id, const std::string& text, const std::string& output);

// ---------------------------------------------------------------------------------------------
// Speakers (the log and the fold are the speakers module's)

// Stores the engine page's clustering of a track (utterance start -> voice label) as a
// `clustered` event, each voice hinted from the speaking hints; then "recordings-changed".
mivona::Status set_voices(App& app, std::string_view id, const std::string& track, const std::string& method,
                          const std::map<uint64_t, uint32_t>& labels);
// Name a speaker of the folded list (the name kept as typed), or split it into its voices;
// "there's no speaker {}" for an id the list doesn't hold. Then "recordings-changed".
mivona::Status name_speaker(App& app, std::string_view id, uint32_t speaker, const std::string& name);
mivona::Status separate_speaker(App& app, std::string_view id, uint32_t speaker);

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

// get_recordings, get_recording_status, get_recording_transcript, open_recording_folder,
// start_recording, stop_recording, name_speaker, separate_speaker, transcribe_again,
// import_media (page "main"); recording_event, speaker_hints, recording_voices, read_track,
// transcribe_again_progress (page "engine").
void register_commands(commands::Table& table);

}  // namespace recordings
