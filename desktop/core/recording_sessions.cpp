/*
 * Runs the live recordings: it captures the microphone and, for a meeting, the system audio into
 * track files, streams the same samples to the engine page and saves the record that describes
 * them. `start` acquires each part in order and undoes them on failure, then puts a `Session` into
 * the shared `Sessions` list; `stop` takes it out under the lock and does the slow teardown after
 * releasing it. Audio passes through `TrackSink`, which learns of asides and call mutes only
 * through shared atomics. Dictations take a path of their own, held by dictation id from
 * `open_dictation` until they are ended or discarded. A mark on disk for a running meeting or note
 * tells the next start-up what to repair.
 */
#include "core/recording_sessions.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/analytics.hpp"
#include "core/app_window.hpp"
#include "core/calls.hpp"
#include "core/pipeline.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/tray.hpp"
#include "core/voices.hpp"

namespace recording_sessions {

using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;
using recordings::Hint;
using recordings::Recordings;
using recordings::Source;
using recordings::Utterance;
using recordings::existing_dir;
using recordings::kHintsFile;
using recordings::kTranscriptFile;
using recordings::new_dir;
using recordings::remove_dir;
using recordings::save_info;
using Wav = mivona::wav::Writer;

namespace {

auto logger() { return mivona::log::target("recordings"); }

// Writes everything on one line. Invalid UTF-8 becomes the replacement character; the library's
// default would throw on it.
std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Null when no `Sessions` was registered, which callers take to mean that this system keeps no
// recordings.
Sessions* state_of(App& app) { return app.try_state<Sessions>(); }

// Counts the steps from white space into a word, so runs of spaces and spaces at the ends add
// nothing: "  hi  there " gives 2, and empty text gives 0.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char32_t c : mivona::text::decode(text)) {
    bool space = mivona::text::is_whitespace(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The register of the recordings a crash can leave unfinished: an empty file named by the id of
// each running meeting or voice note, made once its record is saved and removed once its end is.
// The start-up repair reads only what it names, so a start doesn't cost more as the store grows.
constexpr std::string_view kUnfinishedDir = "unfinished-recordings";

fs::path register_dir(App& app) { return app.paths().data_dir / kUnfinishedDir; }

// The register's folder, made when missing; none when it can't be had or isn't a real directory.
std::optional<fs::path> made_register(App& app) {
  fs::path dir = register_dir(app);
  // Creating first and accepting EEXIST leaves no gap between a check and the creation.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // `lstat` looks at the entry itself, so a link is refused even when it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

// A failure costs only the start-up repair its pointer to this recording, so it is logged and the
// recording goes on.
void mark_running(App& app, const std::string& id) {
  auto dir = made_register(app);
  Status marked = dir ? mivona::files::write_atomic(*dir / id, "", 0600) : Status(Error("no folder for it"));
  if (!marked) logger()->warn("couldn't note recording {} as running: {}", id, marked.error().full());
}

void mark_ended(App& app, std::string_view id) {
  // The id becomes a file name below, so nothing is removed for one that doesn't have the form of
  // an id.
  if (!recordings::valid_id(id)) return;
  std::error_code ec;
  fs::remove(register_dir(app) / std::string(id), ec);  // a link is removed, never followed
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status

RecordingStatus status(App& app) {
  // The two mutexes are taken one after the other and never together, so the result joins two
  // snapshots that may be a moment apart.
  RecordingStatus s;
  if (Sessions* r = state_of(app)) {
    std::lock_guard l(r->sessions_mutex);
    for (const auto& session : r->sessions) s.active.push_back(session.info);
  }
  if (Recordings* store = app.try_state<Recordings>()) {
    std::lock_guard l(store->transcribing_mutex);
    s.transcribing = store->transcribing;
  }
  return s;
}

// Call it with no lock held: `status` takes `sessions_mutex` itself, and that mutex can't be
// locked twice by one thread.
void set_status(App& app) {
  RecordingStatus s = status(app);
  tray::refresh_recording(app, s);
  app.emit_all("recording", recordings::to_json(s));
}

// Returns a copy, which may be out of date by the time it is used; `start` therefore looks again
// under the lock before it adds a session.
std::optional<RecordingInfo> active(App& app, Kind kind) {
  Sessions* r = state_of(app);
  if (!r) return std::nullopt;
  std::lock_guard l(r->sessions_mutex);
  for (const auto& session : r->sessions)
    if (session.info.kind == kind) return session.info;
  return std::nullopt;
}

bool being_recorded(App& app, std::string_view id) {
  Sessions* r = state_of(app);
  if (!r) return false;
  std::lock_guard l(r->sessions_mutex);
  // True from the moment `start` adds the session until `stop` takes it out, so it is already
  // false while `stop` still finishes the files.
  return std::any_of(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
}

// ---------------------------------------------------------------------------------------------
// Sessions

namespace {

std::string title_of(Kind kind, const std::optional<meeting::MeetingApp>& application) {
  switch (kind) {
    case Kind::meeting: return application ? fmt::format("{} meeting", application->name) : "Meeting";
    case Kind::upload: return "Upload";
    default: return "Voice note";
  }
}

// The running meeting's id and aside count, if a meeting runs.
std::optional<std::pair<std::string, AsideCount>> running_meeting(Sessions& r) {
  // The id and the count are copied under one lock. The count is shared, so the caller can go on
  // using it after the meeting has stopped.
  std::lock_guard l(r.sessions_mutex);
  for (const auto& s : r.sessions)
    if (s.info.kind == Kind::meeting) return std::pair{s.info.id, s.asides};
  return std::nullopt;
}

// The helper must end before the join, because the reader leaves its loop only when a read fails
// or returns nothing. This can block, so call it without holding a mutex.
void end_tap(SystemAudio& tap) {
  if (tap.helper) (void)tap.helper->finish();  // end of input, then killed after the grace; reaped
  if (tap.reader.joinable()) tap.reader.join();
}

Json hints_json(const std::vector<Hint>& hints) {
  Json out = Json::array();
  for (const auto& h : hints)
    out.push_back(Json{{"startMs", h.start_ms}, {"endMs", h.end_ms}, {"speaking", h.speaking}, {"source", h.source}});
  return out;
}

}  // namespace

// Acquires the directory, the engine streams, the aside count, the microphone, the tap, the saved
// record and the mark, in that order, and adds the session last. Each way out on failure releases
// what was taken up to there.
Status start(App& app, Kind kind, std::optional<meeting::MeetingApp> application) {
  if (kind == Kind::dictation) return Error("dictations are recorded by the dictation itself");
  Sessions* r = state_of(app);
  if (!r) return Error("recordings aren't kept on this system");
  if (active(app, kind)) return mivona::ok();
  if (kind != Kind::meeting) application.reset();

  std::optional<std::pair<std::string, AsideCount>> meeting;
  // Looked up once, so the count that is raised and the id stored in `during` belong to the same
  // meeting even if it stops while this start goes on.
  if (kind != Kind::meeting) meeting = running_meeting(*r);

  auto made = new_dir(app);
  if (!made) return std::move(made).error();

  std::vector<Track> tracks{Track::you()};
  if (kind == Kind::meeting) voices::ensure(app);
  // Tags aren't reused while the program runs: a first meeting takes 1 and 2, and a note after it
  // takes 3. The 0 in `others_tag` is only a filler and is never announced as a stream.
  const uint32_t you_tag = r->next_tag.fetch_add(1);
  const uint32_t others_tag = kind == Kind::meeting ? r->next_tag.fetch_add(1) : 0;
  std::vector<std::pair<uint32_t, std::string>> streams{{you_tag, "you"}};
  if (kind == Kind::meeting) streams.push_back({others_tag, "others"});
  auto vocabulary = settings::custom_word_list(settings::load(app).custom_words);
  // Announced before any capture starts, so the engine page hears of the tags before their first
  // frame. On failure only the directory exists yet, and `undo` isn't needed.
  if (auto sent = pipeline::send_recording_start(app, made->id, streams, vocabulary); !sent) {
    (void)remove_dir(made->dir);
    return sent;
  }

  // Raised before the microphone opens, so the meeting's track can already be silent when the
  // aside's first sample arrives.
  AsideCount aside_of = meeting ? meeting->second : nullptr;
  if (aside_of) aside_of->fetch_add(1);
  // Takes back the count, the engine streams and the directory. Captures that have started must be
  // stopped before it runs, since they write into that directory.
  auto undo = [&] {
    if (aside_of) aside_of->fetch_sub(1);
    (void)pipeline::send_message(app, pipeline::Message::recording_stop(made->id));
    (void)remove_dir(made->dir);
  };

  // Only a meeting gets a count and a mute flag. The sink and the session share both, so what the
  // session sets reaches the capture without a lock.
  AsideCount asides = kind == Kind::meeting ? std::make_shared<std::atomic<int>>(0) : nullptr;
  CallMute muted = kind == Kind::meeting ? std::make_shared<std::atomic<bool>>(false) : nullptr;
  std::optional<audio::Recording> microphone;
  {
    auto sink = TrackSink::create(app, made->dir, Track::you(), you_tag, asides, muted);
    auto host = app.facility<platform::microphone::Host>();
    // One result carries whichever error comes first, from the sink, the missing host or the
    // capture, so a single check below undoes all three cases.
    Result<audio::Recording> started = !sink ? Result<audio::Recording>(std::move(sink).error())
                                       : !host ? Result<audio::Recording>(Error("no microphone found"))
                                               : audio::Recording::start(*host, std::move(*sink));
    if (!started) {
      undo();
      return std::move(started).error().context("couldn't open the microphone");
    }
    microphone.emplace(std::move(*started));
  }

  // A meeting goes on without its other side when the tap fails. The "others" track is then left
  // out of the record, so the record doesn't name a file nobody filled, and the announced stream
  // gets no audio.
  std::optional<SystemAudio> tap;
  if (kind == Kind::meeting) {
    Track others{"others", "Others", Source::system_audio};
    tap = tap_system_audio(app, made->dir, others, others_tag);
    if (tap) tracks.push_back(others);
  }

  // Saved without `ended_at`: that gap is what `repair` later takes as the sign of an interrupted
  // recording.
  RecordingInfo info;
  info.id = made->id;
  info.kind = kind;
  info.title = title_of(kind, application);
  if (application) info.app = application->name;
  if (meeting) info.during = meeting->first;
  info.started_at = made->started_at;
  info.tracks = tracks;
  info.source = source::here(app);
  if (application && info.source) info.source->meeting_bundle = application->identity;
  if (auto saved = save_info(made->dir, info); !saved) {
    // Both captures end before `undo` removes the directory they write to.
    microphone->stop();
    if (tap) end_tap(*tap);
    undo();
    return saved;
  }
  mark_running(app, info.id);

  Session session;
  // Copied, not moved, because the lines below still read `info` after the session has gone into
  // the list.
  session.info = info;
  session.application = application;
  session.dir = made->dir;
  session.microphone = std::move(microphone);
  session.system_audio = std::move(tap);
  session.asides = asides;
  session.muted = muted;
  session.aside_of = aside_of;
  // Two starts of one kind may race past the first check: the later one is undone here.
  bool taken = false;
  {
    std::lock_guard l(r->sessions_mutex);
    // The check and the insertion share one hold of the lock, so of two racing starts only one can
    // add its session. The loser's session isn't moved, so it still owns the microphone and tap
    // that are stopped below.
    taken = std::any_of(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.kind == kind; });
    if (!taken) r->sessions.push_back(std::move(session));
  }
  if (taken) {
    logger()->info("a {} was started at the same moment; keeping that one", name(kind));
    mark_ended(app, info.id);
    session.microphone->stop();
    if (session.system_audio) end_tap(*session.system_audio);
    undo();
    // Still a success: a recording of the kind asked for is running.
    return mivona::ok();
  }
  logger()->info("recording {} ({}){}", info.title, info.id, meeting ? ", an aside" : "");
  set_status(app);
  return mivona::ok();
}

void stop(App& app, std::string_view id) {
  Sessions* r = state_of(app);
  std::optional<Session> session;
  if (r) {
    std::lock_guard l(r->sessions_mutex);
    auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
    if (it != r->sessions.end()) {
      // Taking the session out under the lock makes this call its sole owner. A second stop of the
      // same id finds nothing, and `follow_call` can no longer change its hints, so the rest needs
      // no lock.
      session = std::move(*it);
      r->sessions.erase(it);
    }
  }
  if (!session) {
    logger()->info("no running recording {} to stop", id);
    return;
  }
  // The captures end before the engine is told to stop: once the tap's reader is joined, its sink
  // has sent the last partial frame and finished the file.
  if (session->microphone) session->microphone->stop();
  if (session->system_audio) end_tap(*session->system_audio);
  // Lowered only after the aside's microphone has stopped, so the meeting stays silent for the
  // whole aside.
  if (session->aside_of) session->aside_of->fetch_sub(1);

  RecordingInfo& info = session->info;
  const uint64_t now = r->clock->wall_ms();
  info.ended_at = now;
  // The mark goes only when the end time is on disk. If the save fails, the record still looks
  // unfinished and the next start-up repairs its tracks.
  if (auto saved = save_info(session->dir, info); !saved)
    logger()->warn("couldn't save the recording: {}", saved.error().full());
  else
    mark_ended(app, info.id);
  if (!session->hints.empty()) {
    Status written = mivona::files::write_atomic(session->dir / kHintsFile, dump_compact(hints_json(session->hints)), 0600);
    if (!written) logger()->warn("couldn't save who the call app showed speaking: {}", written.error().full());
  }
  (void)pipeline::send_message(app, pipeline::Message::recording_stop(info.id));
  logger()->info("stopped recording {}", info.id);
  // The wall clock can be set back during a recording, and the unsigned difference would then wrap
  // to a huge number, so that case counts as 0. The division drops the rest: 90500 ms is sent as
  // 90.
  analytics::send("recording finished",
                  Json{{"kind", name(info.kind.value_or(Kind::note))},
                       {"duration_s", (now > info.started_at ? now - info.started_at : 0) / 1000},
                       {"tracks", info.tracks.size()},
                       {"meeting_app", session->application ? Json(session->application->name) : Json(nullptr)},
                       {"aside", info.during.has_value()}});
  set_status(app);
}

void stop_all(App& app) {
  Sessions* r = state_of(app);
  if (!r) return logger()->debug("no recording to stop");
  // The ids are copied out first because `stop` locks the same mutex and erases from the list this
  // would be walking.
  std::vector<std::string> ids;
  {
    std::lock_guard l(r->sessions_mutex);
    for (const auto& s : r->sessions) ids.push_back(s.info.id);
  }
  if (ids.empty()) logger()->debug("no recording to stop");
  for (const auto& id : ids) stop(app, id);
}

namespace {

// Stops on a plain thread of its own, so the main thread never waits for a tap to end.
void stop_later(App& app, std::string id) {
  // The thread owns its copy of the id but only refers to `app`, which has to outlive it.
  std::thread([&app, id = std::move(id)] { stop(app, id); }).detach();
}

void start_logged(App& app, Kind kind, std::optional<meeting::MeetingApp> application = std::nullopt) {
  if (auto started = start(app, kind, std::move(application)); !started) logger()->warn("couldn't start recording: {}", started.error().full());
}

}  // namespace

void toggle(App& app, Kind kind) {
  logger()->debug("{} recording asked for", name(kind));
  // A second toggle before the session is taken out starts a second stop, which finds nothing and
  // only logs.
  if (auto running = active(app, kind)) return stop_later(app, running->id);
  start_logged(app, kind, kind == Kind::meeting ? meeting::in_call(app) : std::nullopt);
}

// The order decides what a press means. With a meeting running and no note, it starts a note as an
// aside, and the next press stops that note; the meeting itself is never stopped from here.
void on_shortcut(App& app) {
  if (!setup::complete(app)) return app_window::show(app);
  if (auto note = active(app, Kind::note)) return stop_later(app, note->id);
  if (auto held = meeting::in_call(app); held && !active(app, Kind::meeting)) return start_logged(app, Kind::meeting, held);
  start_logged(app, Kind::note);
}

// None covers both no running meeting and a meeting that was started without an application.
std::optional<meeting::MeetingApp> meeting_app(App& app) {
  Sessions* r = state_of(app);
  if (!r) return std::nullopt;
  std::lock_guard l(r->sessions_mutex);
  for (const auto& s : r->sessions)
    if (s.info.kind == Kind::meeting) return s.application;
  return std::nullopt;
}

namespace {

void set_call_muted(App& app, std::string_view id, bool muted) {
  Sessions* r = state_of(app);
  if (!r) return;
  CallMute flag;
  {
    std::lock_guard l(r->sessions_mutex);
    auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
    if (it == r->sessions.end()) return;
    flag = it->muted;
  }
  // `exchange` returns the old value, so repeating the same state logs nothing. The flag is null
  // for a session that isn't a meeting, and being shared it stays valid after the unlock.
  if (flag && flag->exchange(muted) != muted)
    logger()->info("call {}", muted ? "muted: leaving the user out of the meeting" : "unmuted");
}

void add_hint(App& app, std::string_view id, const std::vector<std::string>& speaking, const std::string& source) {
  Sessions* r = state_of(app);
  if (!r) return;
  const uint64_t now = r->clock->wall_ms();
  std::lock_guard l(r->sessions_mutex);
  auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
  if (it == r->sessions.end()) return;
  const uint64_t m = now > it->info.started_at ? now - it->info.started_at : 0;
  // Each sighting covers half a second on both sides. Near the start the lower end is held at 0,
  // since the unsigned subtraction would wrap: a sighting at 300 ms gives 0 to 800.
  const uint64_t start = m < 500 ? 0 : m - 500;
  const uint64_t end = m + 500;
  auto& hints = it->hints;
  // A sighting at 2000 ms gives 1500 to 2500. The same people at 4000 start at 3500, just within
  // the allowed second, so the hint grows to 4500; at 4001 a new one begins. Names in another
  // order count as different people, and a grown hint keeps its first source.
  if (!hints.empty() && hints.back().speaking == speaking && start <= hints.back().end_ms + 1000) {
    hints.back().end_ms = end;
    return;
  }
  hints.push_back(Hint{start, end, speaking, source});
}

void capture_call(App& app, std::string_view id, int32_t pid) {
  Sessions* r = state_of(app);
  if (!r) return;
  fs::path dir;
  uint64_t ms = 0;
  {
    std::lock_guard l(r->sessions_mutex);
    auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
    if (it == r->sessions.end()) return;
    // The gap between captures uses the steady clock, which a change of the system time doesn't
    // move. The offset `ms` uses wall time because `started_at` does.
    const auto now = r->clock->now();
    if (it->last_capture && now - *it->last_capture < std::chrono::seconds(5)) return;
    it->last_capture = now;  // set first: a failed capture waits its turn too
    dir = it->dir;
    const uint64_t wall = r->clock->wall_ms();
    ms = wall > it->info.started_at ? wall - it->info.started_at : 0;
  }
  if (auto captured = calls::capture(app, pid, dir, ms, *r->clock); !captured)
    logger()->warn("couldn't capture the call app: {}", captured.error().full());
}

}  // namespace

// Each part finds the session again under its own lock, so if the meeting stops in between, the
// parts that follow do nothing.
void follow_call(App& app, std::string_view id, const CallSeen& seen) {
  if (seen.muted) set_call_muted(app, id, *seen.muted);
  if (!seen.speaking.empty()) add_hint(app, id, seen.speaking, seen.source);
  if (seen.capture) capture_call(app, id, *seen.capture);
}

namespace {

// Rewrites the track headers of one recording that has no end; false when a track couldn't be.
bool repair(App& app, const RecordingInfo& info) {
  // True means the mark may go, so it also covers recordings with nothing to repair: ended ones,
  // dictations and, below, those whose directory is gone.
  if (info.ended_at || info.kind == Kind::dictation) return true;
  auto dir = existing_dir(app, info.id);
  if (!dir) return true;
  bool repaired = false, failed = false;
  for (const auto& track : info.tracks) {
    // A track id becomes a file name, so one with a separator or a dot, such as "../x", is skipped
    // to keep the path inside this directory.
    if (track.id.empty() || track.id.find_first_of("\\./") != std::string::npos) continue;
    fs::path file = *dir / fmt::format("{}.wav", track.id);
    // One failed track doesn't end the loop, so the others are still repaired. Tracks done already
    // are gone through again at the next start-up if the mark stays.
    if (auto done = mivona::wav::repair(file); !done) {
      logger()->warn("couldn't repair an interrupted recording: {}", done.error().full());
      failed = true;
    } else {
      repaired = true;
    }
  }
  if (repaired) logger()->info("recording {} was interrupted; its audio is kept as recorded", info.id);
  return !failed;
}

}  // namespace

void repair_unfinished(App& app) {
  const fs::path marks = register_dir(app);
  DIR* d = ::opendir(marks.c_str());
  if (!d) {
    // Only a missing folder means that the register was never made. Any other error leaves the
    // marks as they are for a later start.
    if (errno != ENOENT) {
      logger()->warn("couldn't read the register of running recordings: {}", std::strerror(errno));
      return;
    }
    // A store kept before the register: read whole, this once.
    for (const auto& info : recordings::list(app)) repair(app, info);
    // Once the folder exists, even empty, later starts read only the marks. If it can't be made,
    // the next start reads the whole store again.
    if (!made_register(app)) logger()->warn("couldn't make the register of running recordings");
    return;
  }
  // The names are gathered before any work because `mark_ended` removes entries from this same
  // folder.
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d))
    if (recordings::valid_id(e->d_name)) ids.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& id : ids) {
    auto dir = existing_dir(app, id);
    // A missing directory and an unreadable record both end as an error here. The mark is then
    // dropped, since without a record there are no track names to repair by.
    auto info = dir ? recordings::load_info(*dir) : Result<RecordingInfo>(Error("gone"));
    // Kept while a track couldn't be repaired, so the next start tries again.
    if (!info || repair(app, *info)) mark_ended(app, id);
  }
}

// ---------------------------------------------------------------------------------------------
// Live tracks

Result<std::unique_ptr<TrackSink>> TrackSink::create(App& app, const fs::path& dir, const Track& track, uint32_t tag,
                                                     AsideCount asides, CallMute muted) {
  auto wav = Wav::create(dir / fmt::format("{}.wav", track.id));
  if (!wav) return std::move(wav).error();
  // The constructor is private, which rules out `make_unique` and means a sink exists only with an
  // open file, so `wav_` needs no null check.
  return std::unique_ptr<TrackSink>(new TrackSink(app, tag, std::move(*wav), std::move(asides), std::move(muted)));
}

TrackSink::~TrackSink() {
  // Sends what hasn't filled a frame yet; without this the end of the track would be in the file
  // but not reach the engine page.
  if (!engine_frame_.empty()) pipeline::stream_audio(app_, tag_, engine_frame_);
  if (auto finished = wav_->finish(); !finished) logger()->warn("couldn't finish a recording: {}", finished.error().full());
}

void TrackSink::audio(std::vector<float> samples) {
  std::span<const float> chunk = samples;
  // Decided once per chunk; the counters' writers take no lock, so a change shows at the next.
  if (asides_ && (asides_->load() > 0 || (muted_ && muted_->load()))) {
    // Silence of the same length replaces the chunk, since dropping it would move all later audio
    // to an earlier time in the track.
    zeros_.assign(samples.size(), 0.0f);
    chunk = zeros_;
  }
  engine_frame_.insert(engine_frame_.end(), chunk.begin(), chunk.end());
  // A frame goes out with all of the chunk that completes it, so it can be longer than the
  // minimum: chunks of 1600 are sent as 8000 after five, chunks of 3000 as 9000 after three.
  if (engine_frame_.size() >= kEngineFrameSamples) {
    pipeline::stream_audio(app_, tag_, engine_frame_);
    engine_frame_.clear();
  }
  // A failed write is logged for each chunk and doesn't stop the engine stream, which has its own
  // copy of the samples.
  if (auto written = wav_->write(chunk); !written) logger()->warn("couldn't save recorded audio: {}", written.error().full());
}

std::optional<SystemAudio> tap_system_audio(App& app, const fs::path& dir, const Track& track, uint32_t tag) {
  auto fail = [](const Error& e) {
    logger()->warn("recording without the other side: {}", e.full());
    return std::nullopt;
  };
  // The helper gets this program's process id so that it can leave out what this program plays.
  auto helper = helpers::AudioRun::start(app, {"tap", std::to_string(::getpid())});
  if (!helper) return fail(helper.error());
  std::unique_ptr<helpers::AudioRun> run = std::move(*helper);
  // A helper that can't tap (no monitor source, say) says so and exits at once.
  Sessions* r = state_of(app);
  (r ? r->clock : mivona::Clock::system())->sleep_for(std::chrono::milliseconds(300));
  // A helper still running after the wait is taken to be recording. One that has ended is reported
  // with its own error output if it stopped without an error, with the error from `stop` if not,
  // and with a fixed text when both are empty.
  if (!run->running()) {
    Status ended = run->stop();  // reaps it; its failure line is the error
    std::string why = ended ? std::string(mivona::text::trim(run->errors())) : ended.error().outer();
    return fail(Error(why.empty() ? std::string("the audio helper ended") : why));
  }
  // No aside count and no mute flag: the other side is recorded in full while the user's own track
  // is silent.
  auto sink = TrackSink::create(app, dir, track, tag, nullptr);
  if (!sink) {
    (void)run->stop();  // killed and reaped: nothing would read its output
    return fail(sink.error());
  }
  // The thread borrows the helper through a plain pointer. Moving the `unique_ptr` into
  // `SystemAudio` doesn't move the object, and `end_tap` joins the thread before the helper is
  // destroyed.
  helpers::AudioRun* reading = run.get();
  std::thread reader([reading, sink = std::move(*sink)]() mutable {
    // The helper writes what is due every 10 ms; the track goes on in chunks of 100 ms, as the
    // microphone's.
    std::vector<float> chunk(1600);
    // The number of samples waiting at the front of `chunk`. Reads of 160 fill it in ten, and each
    // read is offered only the space left, so it can't run past the end.
    size_t held = 0;
    for (;;) {
      auto n = reading->read_samples(std::span<float>(chunk).subspan(held));
      // An error ends the track in the same way as the end of the output, and what is held is
      // still written below.
      if (!n || *n == 0) break;
      held += *n;
      if (held < chunk.size()) continue;
      // `audio` takes its vector by value, so this passes a copy and the buffer can be filled
      // again.
      sink->audio(chunk);
      held = 0;
    }
    // Only the first `held` samples are new; the rest of the buffer is left over from the chunk
    // before.
    if (held > 0) sink->audio(std::vector<float>(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(held)));
    sink.reset();  // finishes others.wav
  });
  return SystemAudio{std::move(run), std::move(reader)};
}

// ---------------------------------------------------------------------------------------------
// Dictations kept as recordings

DictationAudio::~DictationAudio() {
  // The aside ends with this object, not with `end_dictation` or `discard_dictation`, so the
  // meeting's microphone track stays silent for as long as the dictation keeps its audio open.
  if (auto finished = wav_->finish(); !finished) logger()->warn("couldn't finish dictation audio: {}", finished.error());
  if (aside_of_) aside_of_->fetch_sub(1);
}

Result<std::unique_ptr<DictationAudio>> open_dictation(App& app, uint64_t dictation_id) {
  Sessions* r = state_of(app);
  if (!r) return std::unique_ptr<DictationAudio>();
  auto made = new_dir(app);
  if (!made) return std::move(made).error();
  auto wav = Wav::create(made->dir / "you.wav");
  if (!wav) {
    (void)remove_dir(made->dir);
    return std::move(wav).error();
  }
  std::optional<std::pair<std::string, AsideCount>> meeting = running_meeting(*r);
  // Raised only after the steps that can fail, so the error returns above have nothing to take
  // back. From here `DictationAudio` is what lowers it.
  if (meeting) meeting->second->fetch_add(1);

  RecordingInfo info;
  info.id = made->id;
  info.kind = Kind::dictation;
  info.title = "Dictation";
  info.started_at = made->started_at;
  info.tracks = {Track::you()};
  info.source = source::here(app);
  if (meeting) info.during = meeting->first;
  {
    std::lock_guard l(r->dictations_mutex);
    // Held in memory until `end_dictation` saves it. A dictation gets no mark in the register, so
    // the start-up repair isn't pointed to one that a crash cut short.
    r->dictations[dictation_id] = std::move(info);
  }
  return std::make_unique<DictationAudio>(std::move(*wav), meeting ? meeting->second : nullptr);
}

void dictation_context(App& app, uint64_t dictation_id, std::optional<std::string> app_name,
                       std::optional<std::string> window_title) {
  Sessions* r = state_of(app);
  if (!r) return;
  std::lock_guard l(r->dictations_mutex);
  auto it = r->dictations.find(dictation_id);
  // A context that arrives after the dictation was ended or discarded is dropped.
  if (it == r->dictations.end()) return;
  // Both values are replaced, so an absent one clears what an earlier call stored.
  it->second.app = std::move(app_name);
  it->second.window = std::move(window_title);
}

namespace {

// Takes the dictation's record out of the running ones; none when it isn't running.
std::optional<RecordingInfo> take_dictation(App& app, uint64_t dictation_id) {
  Sessions* r = state_of(app);
  if (!r) return std::nullopt;
  // Finding and erasing under one lock means that when an end and a discard meet, only the first
  // gets the record and the other does nothing.
  std::lock_guard l(r->dictations_mutex);
  auto it = r->dictations.find(dictation_id);
  if (it == r->dictations.end()) return std::nullopt;
  RecordingInfo info = std::move(it->second);
  r->dictations.erase(it);
  return info;
}

}  // namespace

void discard_dictation(App& app, uint64_t dictation_id) {
  auto info = take_dictation(app, dictation_id);
  if (!info) return;
  if (auto dir = existing_dir(app, info->id)) (void)remove_dir(*dir);
}

void end_dictation(App& app, uint64_t dictation_id, const std::string& text, const std::string& output) {
  auto taken = take_dictation(app, dictation_id);
  if (!taken) return;
  // Not null here: `take_dictation` returns a record only when the state exists.
  Sessions* r = state_of(app);
  RecordingInfo& info = *taken;
  // The steps run in a lambda so that each can return early while all errors reach the one warning
  // below.
  auto stored = [&]() -> Status {
    auto dir = existing_dir(app, info.id);
    if (!dir) return std::move(dir).error();
    const std::string_view said = mivona::text::trim(text);
    // Both texts have to be blank for the recording to go. A blank transcript with inserted text
    // is still kept, with an empty utterance.
    if (said.empty() && mivona::text::trim(output).empty()) return remove_dir(*dir);

    const uint64_t now = r->clock->wall_ms();
    const uint64_t length = now > info.started_at ? now - info.started_at : 0;
    info.ended_at = now;
    info.output = output;
    // The whole dictation is one utterance, number 0 of the "you" track, from 0 to its full
    // length.
    Utterance u{Utterance::make_id("you", 0), "you", 0, length, std::string(said), std::nullopt};
    // Written before the record, so a record saved here with an end time has its transcript beside
    // it. A failure returns at once and leaves the record unsaved.
    MIVONA_TRY_CTX(mivona::files::write_atomic(*dir / kTranscriptFile, dump_compact(to_json(u)) + "\n", 0600),
                   "writing the transcript");

    Json props = Json::object();
    props["duration_s"] = length / 1000;
    // Counts the words that were inserted, which can differ from those in the transcript.
    props["words"] = word_count(output);
    props["insertion"] = settings::name(settings::load(app).insertion);
    analytics::send("dictation finished", props);

    return save_info(*dir, info);
  }();
  if (!stored) logger()->warn("couldn't save the dictation: {:#}", stored.error());
  // Sent however the steps above ended, so listeners also hear of a recording that was removed or
  // couldn't be saved.
  recordings::changed(app, info.id);
}

}  // namespace recording_sessions
