// Recording sessions: the recordings that run. A session is a meeting or a voice note: its
// microphone feeds the "you" track and, for a meeting, the system's audio output (the audio
// helper's `tap`) feeds "others". Each track's chunks go to the engine page under the track's
// tag and to its WAV file. A note or dictation started while a meeting runs is an aside of
// that meeting: its microphone track records silence until the aside ends. While the call
// application shows the user muted, the meeting's microphone track records silence too.
//
// Also here: the dictation's kept audio (each dictation is kept as a recording from its start
// to its end), the status the pages and the tray show (the running sessions, and the
// recordings being transcribed again from the store's register), and the start-up repair of
// recordings a crash interrupted. The records and directories are the store's
// (`core/recordings.hpp`).
//
// Threads: sessions start and stop on the main thread, the blocking pool or a plain thread;
// the dictation's calls on the dictation's threads; meeting detection's on its tick thread.
// Each track sink lives on its capture or tap reader thread. Each mutex of `Sessions` guards
// only its own member and none is held across file work, process waits or thread joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/wav.hpp"
#include "core/audio.hpp"
#include "core/helpers.hpp"
#include "core/meeting.hpp"
#include "core/recordings.hpp"
#include "platform/app/app.hpp"

namespace recording_sessions {

using platform::App;
using recordings::Kind;
using recordings::RecordingInfo;
using recordings::RecordingStatus;
using recordings::Track;
namespace fs = std::filesystem;

// The running asides of one meeting. The meeting's microphone sink and each of its asides
// share it, so an aside that outlives its meeting never silences a later meeting.
using AsideCount = std::shared_ptr<std::atomic<int>>;
// Set while the call application shows the user muted; a meeting's own, shared with its
// microphone sink, so a stopped meeting leaves nobody muted.
using CallMute = std::shared_ptr<std::atomic<bool>>;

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
  CallMute muted;             // a meeting: the call shows the user muted
  std::vector<recordings::Hint> hints;  // speaking hints collected while it runs
  std::optional<std::chrono::steady_clock::time_point> last_capture;  // of the call application
};

// The sessions' shared state, registered at start-up.
struct Sessions {
  explicit Sessions(std::shared_ptr<mivona::Clock> clock = mivona::Clock::system()) : clock(std::move(clock)) {}

  std::shared_ptr<mivona::Clock> clock;
  // Dictations that have started and not yet ended, by dictation id.
  std::mutex dictations_mutex;
  std::map<uint64_t, RecordingInfo> dictations;
  // Running sessions, in the order they started.
  std::mutex sessions_mutex;
  std::vector<Session> sessions;
  // The next engine stream tag of a live track (0 is the dictation's).
  std::atomic<uint32_t> next_tag{1};
};

// ---------------------------------------------------------------------------------------------
// Status

RecordingStatus status(App& app);
// Publishes the status: the tray's recording items and the event "recording".
void set_status(App& app);
// The running session of that kind, if any.
std::optional<RecordingInfo> active(App& app, Kind kind);
// Whether a session records `id` now.
bool being_recorded(App& app, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Sessions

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
// Stops every running recording in full (at exit).
void stop_all(App& app);

// The application of the first running meeting, if it has one.
std::optional<meeting::MeetingApp> meeting_app(App& app);

// What meeting detection saw of the running meeting's call in one tick.
struct CallSeen {
  std::optional<bool> muted;          // the user's mute, when it is to change (a change is logged)
  std::vector<std::string> speaking;  // who the call application shows speaking; empty: nobody
  std::string source;                 // the call application's name, kept with each hint
  std::optional<int32_t> capture;     // the call application's pid, when its tree is to be copied
};
// Follows the call of the running meeting `id` (one that isn't running is left alone): the
// mute silences its microphone track; who speaks is added to its hints (the last hint grows
// when it names the same people and ended at most a second ago); the call application's
// accessibility tree is written into the recording's "calls" folder at most every 5 s (a
// failure is logged).
void follow_call(App& app, std::string_view id, const CallSeen& seen);

// Rewrites the header of every track of an unfinished recording (no end time: the program
// ended during it) from the file's length. Run at start-up, before any session starts. Only
// the recordings that were running are read (a meeting or note is noted in the data folder's
// "unfinished-recordings" while it runs); a store kept before that note is read whole once.
void repair_unfinished(App& app);

// ---------------------------------------------------------------------------------------------
// Live tracks

// The sink of one live track: silence while `asides` is above 0 or `muted` is set (a
// meeting's microphone), then the engine page under `tag`, then the track's file. The engine
// page gets the track in frames of kEngineFrameSamples (half a second: each frame costs the page
// a message of its own, and a recording's transcript doesn't wait on the last 30 ms);
// destroying the sink sends what is left and finishes the file.
class TrackSink : public audio::Sink {
 public:
  static mivona::Result<std::unique_ptr<TrackSink>> create(App& app, const fs::path& dir, const Track& track,
                                                           uint32_t tag, AsideCount asides, CallMute muted = nullptr);
  ~TrackSink() override;
  void audio(std::vector<float> samples) override;
  static constexpr size_t kEngineFrameSamples = 8000;

 private:
  TrackSink(App& app, uint32_t tag, std::unique_ptr<mivona::wav::Writer> wav, AsideCount asides, CallMute muted)
      : app_(app), tag_(tag), wav_(std::move(wav)), asides_(std::move(asides)), muted_(std::move(muted)) {}
  App& app_;
  uint32_t tag_;
  std::unique_ptr<mivona::wav::Writer> wav_;
  AsideCount asides_;
  CallMute muted_;
  std::vector<float> zeros_;
  std::vector<float> engine_frame_;  // what the engine page has yet to get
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
  DictationAudio(std::unique_ptr<mivona::wav::Writer> wav, AsideCount aside_of)
      : wav_(std::move(wav)), aside_of_(std::move(aside_of)) {}
  ~DictationAudio();
  mivona::Status write(std::span<const float> samples) { return wav_->write(samples); }

 private:
  std::unique_ptr<mivona::wav::Writer> wav_;
  AsideCount aside_of_;  // the meeting's count this dictation raised, if an aside
};

// Makes a dictation's recording directory and its "you" track, and enters the pending
// dictation recording: the dictation writes its audio there while it records. Null when the
// program keeps no recordings (no `Sessions` state). (One call for the steps a dictation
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

}  // namespace recording_sessions
