// Recordings: the store of everything the program records (meetings, voice notes, the audio
// of each dictation, imported media), one directory per recording under
// <data directory>/recordings, with its metadata "recording.json", one WAV file per track
// (`base/wav.hpp`), its transcript "transcript.jsonl" and speaking hints "hints.json"; the
// list the pages show, title and note updates, and the speakers' front.
//
// A recording id is the creation time in Unix milliseconds, "-<n>" added when that name was
// taken ("1733900000000", "1733900000000-1"). Every id that arrives from a page passes
// `recording_dir`, which refuses any other shape and anything but a real directory right
// inside the recordings folder. Directories are 0700, files 0600; "recording.json" is
// replaced whole through a temporary file.
//
// What runs on recordings lives next door: `recording_sessions` (meetings, voice notes and
// dictations being recorded, and the status), `recording_media` (export, import, transcribing
// again) and `recording_commands` (the pages' commands).
//
// Threads: the store's operations take no lock of their own and run on any thread. The list's
// cache has two: one over its contents, never held across file work, and one held by a listing
// while it reads the folder, so that a second listing waits for the first instead of reading
// again (a first stretch of the list, see `list_window`, doesn't wait). The mutex of
// `Recordings` guards only its own member and is never held across file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/notes.hpp"
#include "core/source.hpp"
#include "core/speakers.hpp"
#include "platform/app/app.hpp"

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
  // Set by `list` only, for a directory whose "recording.json" can't be read: why, in the
  // user's words. Such a record holds its id and the start its id tells, nothing else.
  std::optional<std::string> unreadable;
};

// The largest "recording.json" read: a record is a few kilobytes (a long dictation's text
// makes it tens). A larger file is no record this program wrote; it reads as unreadable
// without being loaded.
inline constexpr uint64_t kMaxRecordBytes = 1 << 20;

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

// The store's shared state, registered at start-up: its clock, and the register of the
// recordings being transcribed again (kept by `recording_media`, shown in the status).
struct Recordings {
  explicit Recordings(std::shared_ptr<mivona::Clock> clock = mivona::Clock::system()) : clock(std::move(clock)) {}

  std::shared_ptr<mivona::Clock> clock;
  // Recordings being transcribed again, with their progress from 0 to 1.
  std::mutex transcribing_mutex;
  std::map<std::string, float> transcribing;
};

// The running recordings, and the recordings being transcribed again with their progress.
struct RecordingStatus {
  std::vector<RecordingInfo> active;
  std::map<std::string, float> transcribing;
};
mivona::Json to_json(const RecordingStatus& status);

// Reads a kind by its written name; any other name fails.
mivona::Result<Kind> read_kind(const mivona::Json& j);

// The files of a recording's directory that the rooms next door write too.
inline constexpr std::string_view kTranscriptFile = "transcript.jsonl";
inline constexpr std::string_view kHintsFile = "hints.json";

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

// The directory of a recording id whose absence is an error like any other.
mivona::Result<fs::path> existing_dir(App& app, std::string_view id);
// Removes a recording's directory whole; the list reads the folder afresh.
mivona::Status remove_dir(const fs::path& dir);
// Drops a recording from the list's cache: its record is read again at the next listing.
void forget(const fs::path& dir);
// The wall clock of the store's state in Unix ms (the system's when none is registered).
uint64_t wall_ms(App& app);

// ---------------------------------------------------------------------------------------------
// List and metadata updates

// Every recording, newest first (equal starts keep the listing's order). A directory whose
// record can't be read (cut short, wrongly typed, not UTF-8, too large) is listed all the same
// as `unreadable`, its files left as they are, and logged once. Each call reads the folder's names;
// a record is read again only when its name is new or the store's own write changed it (a
// record edited by hand in place shows after a restart).
std::vector<RecordingInfo> list(App& app);

// A stretch of the list, as the main window asks for it while the user scrolls: the rows from
// `offset` on, at most `limit` of them, of one kind (every kind when none), in the list's order.
// Costs what `list` costs less the copies: only the stretch's records are copied. But a stretch
// of every kind within the list's first 1,000 rows, asked while most records are unread (the
// program's first listing, or one asked while that reads), is answered from the directory names
// alone (each tells the start the store wrote in its record) and the stretch's own records, the
// counts from a look at each record's file; the whole read (the next listing of another kind,
// of no rows, or `list`) checks what such a stretch told, and tells every window to read the
// list again ("recordings-changed" with null) when a record edited by hand to start at another
// time than its name put it elsewhere.
struct ListWindow {
  std::optional<Kind> kind;
  size_t offset = 0;
  size_t limit = 0;
};
struct ListPage {
  std::vector<RecordingInfo> rows;
  size_t total = 0;   // the recordings of the kind
  size_t stored = 0;  // the recordings of every kind
  // The title of each listed recording a row was made during (none for one that can't be read).
  std::map<std::string, std::optional<std::string>> during;
};
ListPage list_window(App& app, const ListWindow& window);
// {"rows", "total", "stored", "during": {id: title or null}}.
mivona::Json to_json(const ListPage& page);
// One recording's row as the list holds it; none when it isn't listed.
std::optional<RecordingInfo> listed(App& app, std::string_view id);
// Tells every window that one recording's row, transcript or speakers changed:
// "recordings-changed" with {"id", "recording": the row, or null when it's no longer listed}.
void changed(App& app, std::string_view id);

// Replace the title or the note of a stored recording, then tell the windows (`changed`).
mivona::Status set_title(App& app, std::string_view id, const std::string& title);
mivona::Status set_note(App& app, std::string_view id, const notes::SentNote& note);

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
// Speakers (the log and the fold are the speakers module's)

// Stores the engine page's clustering of a track (utterance start -> voice label) as a
// `clustered` event, each voice hinted from the speaking hints; then "recordings-changed".
mivona::Status set_voices(App& app, std::string_view id, const std::string& track, const std::string& method,
                          const std::map<uint64_t, uint32_t>& labels);
// Name a speaker of the folded list (the name kept as typed), or split it into its voices;
// "there's no speaker {}" for an id the list doesn't hold. Then "recordings-changed".
mivona::Status name_speaker(App& app, std::string_view id, uint32_t speaker, const std::string& name);
mivona::Status separate_speaker(App& app, std::string_view id, uint32_t speaker);

}  // namespace recordings
