#include "core/recordings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/analytics.hpp"
#include "core/commands.hpp"
#include "core/debug.hpp"
#include "core/app_window.hpp"
#include "core/calls.hpp"
#include "core/pipeline.hpp"
#include "core/helpers.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/tray.hpp"
#include "core/voices.hpp"
#include "platform/launcher/launcher.hpp"

namespace recordings {

namespace jr = mivona::json_read;
using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;

std::atomic<bool> CALL_MUTED{false};

namespace {

constexpr std::string_view kInfoFile = "recording.json";
constexpr std::string_view kTranscriptFile = "transcript.jsonl";
constexpr std::string_view kHintsFile = "hints.json";

auto logger() { return mivona::log::target("recordings"); }

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Recordings* state_of(App& app) { return app.try_state<Recordings>(); }

uint64_t wall_ms(App& app) {
  if (Recordings* r = state_of(app)) return r->clock->wall_ms();
  return mivona::Clock::system()->wall_ms();
}

template <class E, size_t N>
Result<E> read_name(const Json& j, const std::pair<E, std::string_view> (&names)[N]) {
  auto text = jr::string(j);
  if (!text) return std::move(text).error();
  for (const auto& [value, name] : names)
    if (*text == name) return value;
  std::vector<std::string_view> expected;
  for (const auto& n : names) expected.push_back(n.second);
  return jr::unknown_variant(*text, expected);
}

constexpr std::pair<Kind, std::string_view> kKinds[] = {
    {Kind::meeting, "meeting"}, {Kind::note, "note"}, {Kind::dictation, "dictation"}, {Kind::upload, "upload"}};
constexpr std::pair<Source, std::string_view> kSources[] = {
    {Source::microphone, "microphone"}, {Source::system_audio, "systemAudio"}, {Source::upload, "upload"}};

Json to_json(const Track& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["label"] = t.label;
  j["source"] = name(t.source);
  return j;
}

Result<Track> read_track_record(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Track");
  Track t;
  READ_INTO(t.id, jr::field(j, "id", jr::string));
  READ_INTO(t.label, jr::field(j, "label", jr::string));
  READ_INTO(t.source, jr::field(j, "source", [](const Json& v) { return read_name(v, kSources); }));
  return t;
}

Result<std::optional<uint64_t>> optional_u64(const Json& j) {
  if (j.is_null()) return std::optional<uint64_t>();
  auto v = jr::u64(j);
  if (!v) return std::move(v).error();
  return std::optional<uint64_t>(*v);
}

// ---------------------------------------------------------------------------------------------
// The list's cache, one per recordings folder: every record read, by directory name, and the
// sorted list. Each listing still reads the folder's names (a few calls for thousands), so a
// recording added or removed by hand shows at once; a record is read only when its name is
// new or the store's own write dropped it. A record edited by hand in place is seen once the
// store writes it or the program starts again.

struct Folder {
  std::unordered_map<std::string, std::optional<RecordingInfo>> records;  // none: can't be read
  std::vector<RecordingInfo> sorted;
  bool current = false;              // `sorted` is the list of `records`
  std::vector<std::string> dropped;  // written while the folder was being read
};

struct ListCache {
  std::mutex mutex;
  std::unordered_map<std::string, Folder> folders;
};

ListCache& cache() {
  static ListCache c;
  return c;
}

void forget(const fs::path& dir) {
  auto& c = cache();
  std::lock_guard l(c.mutex);
  auto it = c.folders.find(dir.parent_path().string());
  if (it == c.folders.end()) return;
  it->second.records.erase(dir.filename().string());
  it->second.dropped.push_back(dir.filename().string());
  it->second.current = false;
}

// Opens a file inside a recording directory without following a link in its place.
int open_in(const fs::path& file, int flags) { return ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600); }

Status write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return mivona::ok();
}

Result<std::string> read_in(const fs::path& file) { return mivona::files::read_all(file, O_NOFOLLOW); }

// A listed record: the older layout's speakers turned into the log first (once), then the
// speakers folded from the log.
std::optional<RecordingInfo> read_record_file(const fs::path& file) {
  auto text = read_in(file);
  if (!text || !mivona::text::is_valid_utf8(*text)) return std::nullopt;
  auto parsed = mivona::parse_json_strict(*text);
  if (!parsed) return std::nullopt;
  const fs::path dir = file.parent_path();
  if (auto upgraded = speakers::upgrade(dir, *parsed); !upgraded)
    logger()->warn("couldn't upgrade {}'s speakers: {:#}", dir.string(), upgraded.error());
  auto info = read_info(*parsed);
  if (!info) return std::nullopt;
  info->speakers = speakers::speakers(speakers::load(dir));
  return std::move(*info);
}

// The leading Unix ms of a recording id ("1733900000000-2" -> 1733900000000); 0 when none.
uint64_t id_time(std::string_view id) {
  uint64_t v = 0;
  std::string_view head = id.substr(0, id.find('-'));
  if (head.empty()) return 0;
  for (char c : head) {
    if (c < '0' || c > '9') return 0;
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The directory of a recording id that isn't checked for existence by the caller.
Result<fs::path> existing_dir(App& app, std::string_view id) {
  auto d = recording_dir(app, id);
  if (auto* e = std::get_if<DirError>(&d)) return std::move(e->error);
  return std::get<fs::path>(std::move(d));
}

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

Status remove_dir(const fs::path& dir) {
  forget(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error(fmt::format("removing {}: {}", dir.string(), ec.message()));
  return mivona::ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

std::string_view name(Kind kind) {
  for (const auto& [k, n] : kKinds)
    if (k == kind) return n;
  return "meeting";
}

std::string_view name(Source source) {
  for (const auto& [s, n] : kSources)
    if (s == source) return n;
  return "microphone";
}

Track Track::you() { return {"you", "You", Source::microphone}; }

Json to_json(const RecordingInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["kind"] = info.kind ? Json(name(*info.kind)) : Json(nullptr);
  j["title"] = info.title;
  j["app"] = nullable(info.app);
  j["window"] = nullable(info.window);
  j["during"] = nullable(info.during);
  j["startedAt"] = info.started_at;
  j["endedAt"] = info.ended_at ? Json(*info.ended_at) : Json(nullptr);
  j["tracks"] = Json::array();
  for (const auto& t : info.tracks) j["tracks"].push_back(to_json(t));
  j["output"] = nullable(info.output);
  if (info.note) j["note"] = notes::to_json(*info.note);
  if (info.source) j["source"] = source::to_json(*info.source);
  if (!info.speakers.empty()) {
    j["speakers"] = Json::array();
    for (const auto& sp : info.speakers) j["speakers"].push_back(speakers::to_json(sp));
  }
  return j;
}

Result<RecordingInfo> read_info(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct RecordingInfo");
  RecordingInfo r;
  for (const auto& [key, v] : j.items()) {
    if (key == "id") READ_INTO(r.id, jr::string(v));
    else if (key == "kind") {
      if (v.is_null()) r.kind.reset();
      else READ_INTO(r.kind, read_name(v, kKinds));
    } else if (key == "title") READ_INTO(r.title, jr::string(v));
    else if (key == "app") READ_INTO(r.app, jr::optional_string(v));
    else if (key == "window") READ_INTO(r.window, jr::optional_string(v));
    else if (key == "during") READ_INTO(r.during, jr::optional_string(v));
    else if (key == "startedAt") READ_INTO(r.started_at, jr::u64(v));
    else if (key == "endedAt") READ_INTO(r.ended_at, optional_u64(v));
    else if (key == "tracks") READ_INTO(r.tracks, jr::sequence<Track>(v, read_track_record));
    else if (key == "output") READ_INTO(r.output, jr::optional_string(v));
    else if (key == "note") {
      if (!v.is_null()) READ_INTO(r.note, notes::read_sent_note(v));
    } else if (key == "source") {
      if (!v.is_null()) READ_INTO(r.source, source::read_source(v));
    }
  }
  return r;
}

std::string pretty(const RecordingInfo& info) {
  Json j = to_json(info);
  j.erase("speakers");  // folded from the log each time; the file never holds it
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json to_json(const RecordingStatus& status) {
  Json j = Json::object();
  j["active"] = Json::array();
  for (const auto& r : status.active) j["active"].push_back(to_json(r));
  j["transcribing"] = Json::object();
  for (const auto& [id, progress] : status.transcribing)
    j["transcribing"][id] = std::isfinite(progress) ? mivona::json_float(progress) : Json(nullptr);
  return j;
}

// ---------------------------------------------------------------------------------------------
// The store

Result<fs::path> recordings_dir(App& app) {
  fs::path data = app.paths().data_dir;
  if (data.empty()) return Error("couldn't find the application data directory");
  return data / "recordings";
}

bool valid_id(std::string_view id) {
  auto number = [](std::string_view digits, bool zero_allowed) {
    if (digits.empty() || digits.size() > 20) return false;
    if (digits[0] == '0') return zero_allowed && digits.size() == 1;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t dash = id.find('-');
  if (dash == std::string_view::npos) return number(id, true);
  return number(id.substr(0, dash), true) && number(id.substr(dash + 1), false);
}

std::variant<fs::path, DirError> recording_dir(App& app, std::string_view id) {
  if (!valid_id(id)) return DirError{mivona::err("not a recording id: \"{}\"", id)};
  auto root = recordings_dir(app);
  if (!root) return DirError{std::move(root).error()};
  fs::path dir = *root / std::string(id);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DirError{mivona::err("no recording {}", id), true};
    return DirError{Error::from_errno(errno, fmt::format("checking recording {}", id))};
  }
  if (!S_ISDIR(st.st_mode)) return DirError{mivona::err("not a recording: {}", id)};
  return dir;
}

Result<NewDir> new_dir(App& app) {
  auto root = recordings_dir(app);
  if (!root) return std::move(root).error();
  if (auto made = mivona::files::ensure_private_dir(*root); !made) return std::move(made).error();
  const uint64_t ms = wall_ms(app);
  // mkdir itself decides: a name taken before, or by a call racing this one, gives EEXIST.
  for (uint64_t n = 0;; ++n) {
    std::string name = n == 0 ? std::to_string(ms) : fmt::format("{}-{}", ms, n);
    fs::path dir = *root / name;
    if (::mkdir(dir.c_str(), 0700) == 0) return NewDir{name, dir, ms};
    if (errno != EEXIST) return Error::from_errno(errno, fmt::format("creating {}", dir.string()));
  }
}

Result<RecordingInfo> load_info(const fs::path& dir) {
  auto text = read_in(dir / kInfoFile);
  if (!text) return std::move(text).error();
  if (!mivona::text::is_valid_utf8(*text)) return mivona::err("{} isn't UTF-8", (dir / kInfoFile).string());
  auto parsed = mivona::parse_json_strict(*text);
  if (!parsed) return std::move(parsed).error();
  return read_info(*parsed);
}

Status save_info(const fs::path& dir, const RecordingInfo& info) {
  Status written = mivona::files::write_atomic(dir / kInfoFile, pretty(info), 0600);
  forget(dir);
  return written;
}

// ---------------------------------------------------------------------------------------------
// List, status and metadata updates

std::vector<RecordingInfo> list(App& app) {
  auto root = recordings_dir(app);
  if (!root) return {};
  DIR* d = ::opendir(root->c_str());
  if (!d) return {};
  const std::string folder = root->string();

  // The names first: when they are the ones known and nothing was written, the list stands.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;  // links and files hold no recording
    names.emplace_back(name);
  }
  ::closedir(d);

  auto& c = cache();
  std::unordered_map<std::string, std::optional<RecordingInfo>> known;
  {
    std::lock_guard l(c.mutex);
    Folder& f = c.folders[folder];
    if (f.current && names.size() == f.records.size() &&
        std::all_of(names.begin(), names.end(), [&](const std::string& n) { return f.records.count(n) != 0; }))
      return f.sorted;
    known = std::move(f.records);
    f.records.clear();
    f.dropped.clear();
  }

  const int folder_fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return {};
  std::unordered_map<std::string, std::optional<RecordingInfo>> seen;
  std::vector<RecordingInfo> out;
  for (auto& name : names) {
    std::optional<RecordingInfo> info;
    if (auto it = known.find(name); it != known.end()) {
      info = std::move(it->second);
    } else {
      // Looked up from the folder itself, never through a link in a recording's place. A
      // directory without its record yet (a dictation running) is looked at again next time.
      struct stat st {};
      if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string relative = name + "/" + std::string(kInfoFile);
      if (::fstatat(folder_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      info = read_record_file(*root / name / kInfoFile);
    }
    if (info) out.push_back(*info);
    seen.emplace(std::move(name), std::move(info));
  }
  ::close(folder_fd);
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordingInfo& a, const RecordingInfo& b) { return a.started_at > b.started_at; });
  {
    std::lock_guard l(c.mutex);
    Folder& f = c.folders[folder];
    // A record the store wrote while the folder was read is read again next time.
    for (const auto& name : f.dropped) seen.erase(name);
    f.current = f.dropped.empty() && seen.size() == names.size();
    f.records = std::move(seen);
    f.sorted = out;
    f.dropped.clear();
  }
  return out;
}

RecordingStatus status(App& app) {
  RecordingStatus s;
  Recordings* r = state_of(app);
  if (!r) return s;
  {
    std::lock_guard l(r->sessions_mutex);
    for (const auto& session : r->sessions) s.active.push_back(session.info);
  }
  {
    std::lock_guard l(r->transcribing_mutex);
    s.transcribing = r->transcribing;
  }
  return s;
}

void set_status(App& app) {
  RecordingStatus s = status(app);
  tray::refresh_recording(app, s);
  app.emit_all("recording", to_json(s));
}

std::optional<RecordingInfo> active(App& app, Kind kind) {
  Recordings* r = state_of(app);
  if (!r) return std::nullopt;
  std::lock_guard l(r->sessions_mutex);
  for (const auto& session : r->sessions)
    if (session.info.kind == kind) return session.info;
  return std::nullopt;
}

namespace {

Status update_info(App& app, std::string_view id, const std::function<void(RecordingInfo&)>& change) {
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto info = load_info(*dir);
  if (!info) return std::move(info).error();
  change(*info);
  if (auto saved = save_info(*dir, *info); !saved) return saved;
  app.emit_all("recordings-changed", Json(nullptr));
  return mivona::ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Speakers

Status set_voices(App& app, std::string_view id, const std::string& track, const std::string& method,
                  const std::map<uint64_t, uint32_t>& labels) {
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  std::vector<speakers::Heard> heard;
  for (const auto& u : transcript(app, id)) {
    std::optional<std::string> model;
    if (u.fingerprint) model = u.fingerprint->model;
    heard.push_back({u.id, u.speaker, u.start_ms, u.end_ms, std::move(model)});
  }
  const std::vector<Hint> hints = load_hints(app, id);
  speakers::Clustered event = speakers::clustering(
      heard, [&](uint64_t start, uint64_t end) { return hinted(hints, start, end); }, wall_ms(app), track, method,
      labels);
  speakers::Told told = speakers::told(event);
  debug::event(app, "speaker", std::move(told.label), std::move(told.detail));
  Status appended = speakers::append(*dir, {std::move(event)});
  forget(*dir);
  if (!appended) return appended;
  app.emit_all("recordings-changed", Json(nullptr));
  return mivona::ok();
}

namespace {

Status edit_speaker(App& app, std::string_view id, uint32_t speaker, const speakers::Edit& make) {
  auto d = recording_dir(app, id);
  if (auto* e = std::get_if<DirError>(&d)) {
    // A recording that isn't there has no speakers to edit.
    if (e->missing) return mivona::err("there's no speaker {}", speaker);
    return std::move(e->error);
  }
  const fs::path dir = std::get<fs::path>(std::move(d));
  Status edited = speakers::edit(dir, speaker, make);
  forget(dir);
  if (!edited) return edited;
  app.emit_all("recordings-changed", Json(nullptr));
  return mivona::ok();
}

}  // namespace

Status name_speaker(App& app, std::string_view id, uint32_t speaker, const std::string& name) {
  debug::event(app, "speaker", fmt::format("You named speaker {}", speaker), name);
  return edit_speaker(app, id, speaker, speakers::naming(wall_ms(app), name));
}

Status separate_speaker(App& app, std::string_view id, uint32_t speaker) {
  return edit_speaker(app, id, speaker, speakers::separating(wall_ms(app)));
}

Status set_title(App& app, std::string_view id, const std::string& title) {
  return update_info(app, id, [&](RecordingInfo& r) { r.title = title; });
}

Status set_note(App& app, std::string_view id, const notes::SentNote& note) {
  return update_info(app, id, [&](RecordingInfo& r) { r.note = note; });
}

// ---------------------------------------------------------------------------------------------
// Audio export for sending

ExportedAudio::~ExportedAudio() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) logger()->warn("couldn't remove the exported audio {}: {}", dir_.string(), ec.message());
}

Result<std::unique_ptr<ExportedAudio>> export_audio(App& app, std::string_view id) {
  if (Recordings* r = state_of(app)) {
    std::lock_guard l(r->sessions_mutex);
    for (const auto& session : r->sessions)
      if (session.info.id == id) return Error("it's still being recorded");
  }
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto info = load_info(*dir);
  if (!info) return std::move(info).error();

  std::vector<std::string> inputs;
  for (const auto& track : info->tracks) {
    // A track id names a file in this directory and nothing else.
    if (track.id.empty() || track.id.find('/') != std::string::npos || track.id == "." || track.id == "..") continue;
    fs::path wav = *dir / (track.id + ".wav");
    struct stat st {};
    if (::lstat(wav.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inputs.push_back(wav.string());
  }
  if (inputs.empty()) return Error("its audio is gone");

  // mkdtemp makes the directory itself, 0700, and fails rather than reuse a name that exists.
  std::string tmpl = (fs::temp_directory_path() / "mivona-export-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Error::from_errno(errno).context("couldn't prepare the audio");
  fs::path file = fs::path(tmpl) / fmt::format("mivona-{}-{}.m4a", id, wall_ms(app));
  auto exported = std::make_unique<ExportedAudio>(fs::path(tmpl), file);

  std::vector<std::string> args = {"export", file.string()};
  args.insert(args.end(), inputs.begin(), inputs.end());
  auto run = helpers::AudioRun::start(app, std::move(args));
  if (!run) return std::move(run).error();
  if (auto done = (*run)->wait(); !done) {
    std::string said = mivona::text::encode(mivona::text::decode((*run)->errors()));
    return mivona::err("couldn't prepare the audio: {}", mivona::text::trim(said));
  }
  return exported;
}

// ---------------------------------------------------------------------------------------------
// Transcript and speaking hints

std::string Utterance::make_id(std::string_view speaker, uint64_t start_ms) { return fmt::format("{}-{}", speaker, start_ms); }

namespace {

Json to_json(const Fingerprint& f) {
  Json j = Json::object();
  j["model"] = f.model;
  if (!f.vector.empty()) {
    Json v = Json::array();
    for (float x : f.vector) v.push_back(mivona::json_float(x));
    j["vector"] = std::move(v);
  }
  return j;
}

Result<Fingerprint> read_fingerprint(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Fingerprint");
  Fingerprint f;
  if (const Json* m = jr::find(j, "model")) READ_INTO(f.model, jr::string(*m));
  if (const Json* v = jr::find(j, "vector")) READ_INTO(f.vector, jr::sequence<float>(*v, jr::f32));
  return f;
}

Result<Hint> read_hint(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Hint");
  Hint h;
  READ_INTO(h.start_ms, jr::field(j, "startMs", jr::u64));
  READ_INTO(h.end_ms, jr::field(j, "endMs", jr::u64));
  READ_INTO(h.speaking, jr::field(j, "speaking", [](const Json& v) { return jr::sequence<std::string>(v, jr::string); }));
  READ_INTO(h.source, jr::field(j, "source", jr::string));
  return h;
}

Utterance shown(Utterance u) {
  if (u.fingerprint) u.fingerprint->vector.clear();
  return u;
}

}  // namespace

Json to_json(const Utterance& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["speaker"] = u.speaker;
  j["startMs"] = u.start_ms;
  j["endMs"] = u.end_ms;
  j["text"] = u.text;
  if (u.fingerprint) j["fingerprint"] = to_json(*u.fingerprint);
  return j;
}

Result<Utterance> read_utterance(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Utterance");
  Utterance u;
  if (const Json* id = jr::find(j, "id")) READ_INTO(u.id, jr::string(*id));
  READ_INTO(u.speaker, jr::field(j, "speaker", jr::string));
  READ_INTO(u.start_ms, jr::field(j, "startMs", jr::u64));
  READ_INTO(u.end_ms, jr::field(j, "endMs", jr::u64));
  READ_INTO(u.text, jr::field(j, "text", jr::string));
  if (const Json* f = jr::find(j, "fingerprint"); f && !f->is_null()) READ_INTO(u.fingerprint, read_fingerprint(*f));
  return u;
}

void on_utterance(App& app, std::string_view id, const Utterance& utterance, std::optional<uint32_t> voice) {
  auto saved = [&]() -> Status {
    auto dir = existing_dir(app, id);
    if (!dir) return std::move(dir).error();
    fs::path file = *dir / kTranscriptFile;
    int fd = open_in(file, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", file.string()));
    Status written = write_all_fd(fd, dump_compact(to_json(utterance)) + "\n");
    ::close(fd);
    return written;
  }();
  if (!saved) logger()->warn("couldn't save the transcript: {:#}", saved.error());

  std::string label = fmt::format("Heard {}{}", utterance.speaker, voice ? fmt::format(", voice {}", *voice) : "");
  uint64_t duration = utterance.end_ms > utterance.start_ms ? utterance.end_ms - utterance.start_ms : 0;
  debug::push(app, id_time(id) + utterance.start_ms, duration, "speaker", std::move(label),
              fmt::format("\u201c{}\u201d", utterance.text));

  Json payload = Json::object();
  payload["id"] = std::string(id);
  payload["utterance"] = to_json(shown(utterance));
  payload["voice"] = voice ? Json(*voice) : Json(nullptr);
  app.emit_all("recording-utterance", payload);
}

std::vector<Utterance> transcript(App& app, std::string_view id) {
  auto dir = existing_dir(app, id);
  if (!dir) return {};
  auto text = read_in(*dir / kTranscriptFile);
  if (!text) return {};
  std::vector<Utterance> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!mivona::text::is_valid_utf8(line)) break;  // a line that isn't text ends the reading
    auto parsed = mivona::parse_json_strict(line);
    if (!parsed) continue;
    auto u = read_utterance(*parsed);
    if (!u) continue;
    if (u->id.empty()) u->id = Utterance::make_id(u->speaker, u->start_ms);
    out.push_back(std::move(*u));
  }
  std::stable_sort(out.begin(), out.end(), [](const Utterance& a, const Utterance& b) { return a.start_ms < b.start_ms; });
  return out;
}

std::vector<Utterance> shown_transcript(App& app, std::string_view id) {
  std::vector<Utterance> out = transcript(app, id);
  for (auto& u : out) u = shown(std::move(u));
  return out;
}

std::vector<Hint> load_hints(App& app, std::string_view id) {
  auto dir = existing_dir(app, id);
  if (!dir) return {};
  auto text = read_in(*dir / kHintsFile);
  if (!text) return {};
  auto parsed = mivona::parse_json_strict(*text);
  if (!parsed) return {};
  auto hints = jr::sequence<Hint>(*parsed, read_hint);
  if (!hints) return {};
  return std::move(*hints);
}

std::optional<std::string> hinted(const std::vector<Hint>& hints, uint64_t start_ms, uint64_t end_ms) {
  std::map<std::string, uint64_t> totals;
  for (const auto& h : hints) {
    if (h.speaking.size() != 1) continue;
    uint64_t from = std::max(h.start_ms, start_ms), to = std::min(h.end_ms, end_ms);
    totals[h.speaking.front()] += to > from ? to - from : 0;
  }
  if (totals.empty()) return std::nullopt;
  auto best = std::max_element(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  uint64_t length = std::max<uint64_t>(end_ms > start_ms ? end_ms - start_ms : 0, 1);
  if (best->second * 2 >= length) return best->first;
  return std::nullopt;
}

std::vector<std::pair<uint64_t, std::string>> speaker_hints(App& app, std::string_view id, std::string_view speaker) {
  std::vector<Hint> hints = load_hints(app, id);
  std::vector<std::pair<uint64_t, std::string>> out;
  if (hints.empty()) return out;
  for (const auto& u : transcript(app, id)) {
    if (u.speaker != speaker) continue;
    if (auto name = hinted(hints, u.start_ms, u.end_ms)) out.emplace_back(u.start_ms, std::move(*name));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Track audio

namespace {

constexpr uint32_t kRate = 16000;

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Sizes of audio past what the u32 fields hold (about 37 hours) are written as 0xFFFFFFFF,
// "read to the end of the file", never as a wrapped or cut size.
constexpr uint32_t kToEnd = 0xFFFFFFFF;
uint32_t data_size(uint64_t bytes) {
  return bytes > uint64_t{kToEnd} - 36 ? kToEnd : static_cast<uint32_t>(bytes);
}

std::array<uint8_t, 44> wav_header(uint32_t data_bytes) {
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, data_bytes == kToEnd ? kToEnd : 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, kRate);
  put_u32(h.data() + 28, kRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

}  // namespace

Result<std::unique_ptr<Wav>> Wav::create(const fs::path& file) {
  int fd = open_in(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return Error::from_errno(errno, fmt::format("creating {}", file.string()));
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    ::close(fd);
    return Error::from_errno(e, fmt::format("creating {}", file.string()));
  }
  auto header = wav_header(0);
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0) {
    int e = errno;
    std::fclose(f);
    return Error::from_errno(e, fmt::format("writing {}", file.string()));
  }
  return std::unique_ptr<Wav>(new Wav(f));
}

Wav::~Wav() { (void)finish(); }

Status Wav::write(std::span<const float> samples) {
  if (!file_) return Error("the audio file is already finished");
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    float s = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    auto v = static_cast<int16_t>(s * 32767.0f);  // toward zero: -32768 is never written
    put_u16(bytes.data() + 2 * i, static_cast<uint16_t>(v));
  }
  // Flushed per chunk: after a crash the file holds everything recorded so far.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0)
    return Error::from_errno(errno, "writing audio");
  samples_ += samples.size();
  return mivona::ok();
}

Status Wav::finish() {
  if (!file_) return mivona::ok();
  std::FILE* f = std::exchange(file_, nullptr);
  auto header = wav_header(data_size(samples_ * 2));
  Status st;
  if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0)
    st = Error::from_errno(errno, "writing the audio header");
  if (std::fclose(f) != 0 && st) st = Error::from_errno(errno, "closing the audio file");
  return st;
}

namespace {

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<size_t> read_at(int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "reading audio");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Opens a track file of a stored recording for reading.
Result<int> open_track(const fs::path& file) {
  int fd = open_in(file, O_RDONLY);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", file.string()));
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<WavData> wav_data(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno, "reading audio");
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  uint64_t offset = 12;
  for (;;) {
    uint8_t head[8];
    auto got = read_at(fd, head, sizeof head, offset);
    if (!got) return std::move(got).error().context("no audio in the file");
    if (*got < sizeof head) return Error("no audio in the file");
    const uint32_t size = get_u32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      const uint64_t rest = length - offset - 8;  // offset + 8 <= length: 8 bytes were read there
      const uint64_t bytes = size == 0 || size == kToEnd || size > rest ? rest : size;
      return WavData{offset + 8, bytes / 2};
    }
    offset += 8 + uint64_t{size} + (size & 1);
  }
}

Result<uint64_t> wav_samples(const fs::path& file) {
  auto fd = open_track(file);
  if (!fd) return std::move(fd).error();
  FdCloser closer{*fd};
  auto data = wav_data(*fd);
  if (!data) return std::move(data).error();
  return data->samples;
}

Result<std::vector<uint8_t>> read_track(App& app, std::string_view id, std::string_view track, uint64_t from,
                                        uint64_t count) {
  if (track.empty() || track.find_first_of("\\./") != std::string_view::npos) return mivona::err("not a track: {}", track);
  if (count > kMaxTrackRead) return mivona::err("at most {} samples are read at once, not {}", kMaxTrackRead, count);
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto fd = open_track(*dir / fmt::format("{}.wav", track));
  if (!fd) return std::move(fd).error();
  FdCloser closer{*fd};
  auto data = wav_data(*fd);
  if (!data) return std::move(data).error();
  // Never more than remain, and no offset that wraps: `from` may be anything a page sends.
  if (from >= data->samples) return std::vector<uint8_t>{};
  const uint64_t n = std::min(count, data->samples - from);
  std::vector<uint8_t> raw(static_cast<size_t>(n * 2));
  auto got = read_at(*fd, raw.data(), raw.size(), data->offset + from * 2);
  if (!got) return std::move(got).error();
  const size_t samples = *got / 2;
  std::vector<uint8_t> out(samples * 4);
  for (size_t i = 0; i < samples; ++i) {
    auto v = static_cast<int16_t>(uint16_t(raw[2 * i]) | uint16_t(raw[2 * i + 1]) << 8);
    float f = static_cast<float>(v) / 32768.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out.data() + 4 * i, bits);
  }
  return out;
}

namespace {

// Writes the sizes of a track file whose header was never finished, from its length.
Status repair_track(const fs::path& file) {
  int fd = open_in(file, O_RDWR);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", file.string()));
  FdCloser closer{fd};
  uint8_t head[44];
  auto got = read_at(fd, head, sizeof head, 0);
  if (!got) return std::move(got).error();
  // Only our own header form is rewritten; a file of another shape is left as it is.
  if (*got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 36, "data", 4) != 0 ||
      get_u32(head + 40) != 0)
    return mivona::ok();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno, fmt::format("reading {}", file.string()));
  const uint64_t bytes = (static_cast<uint64_t>(st.st_size) - 44) / 2 * 2;
  auto header = wav_header(data_size(bytes));
  if (::pwrite(fd, header.data() + 4, 4, 4) != 4 || ::pwrite(fd, header.data() + 40, 4, 40) != 4)
    return Error::from_errno(errno, fmt::format("writing {}", file.string()));
  return mivona::ok();
}

}  // namespace

void repair_unfinished(App& app) {
  for (const auto& info : list(app)) {
    if (info.ended_at || info.kind == Kind::dictation) continue;
    auto dir = existing_dir(app, info.id);
    if (!dir) continue;
    bool repaired = false;
    for (const auto& track : info.tracks) {
      if (track.id.empty() || track.id.find_first_of("\\./") != std::string::npos) continue;
      fs::path file = *dir / fmt::format("{}.wav", track.id);
      if (auto done = repair_track(file); !done)
        logger()->warn("couldn't repair an interrupted recording: {}", done.error().full());
      else
        repaired = true;
    }
    if (repaired) logger()->info("recording {} was interrupted; its audio is kept as recorded", info.id);
  }
}

Result<std::unique_ptr<TrackSink>> TrackSink::create(App& app, const fs::path& dir, const Track& track, uint32_t tag,
                                                     AsideCount asides) {
  auto wav = Wav::create(dir / fmt::format("{}.wav", track.id));
  if (!wav) return std::move(wav).error();
  return std::unique_ptr<TrackSink>(new TrackSink(app, tag, std::move(*wav), std::move(asides)));
}

TrackSink::~TrackSink() {
  if (auto finished = wav_->finish(); !finished) logger()->warn("couldn't finish a recording: {}", finished.error().full());
}

void TrackSink::audio(std::vector<float> samples) {
  std::span<const float> chunk = samples;
  // Decided once per chunk; the counters' writers take no lock, so a change shows at the next.
  if (asides_ && (asides_->load() > 0 || CALL_MUTED.load())) {
    zeros_.assign(samples.size(), 0.0f);
    chunk = zeros_;
  }
  pipeline::stream_audio(app_, tag_, chunk);
  if (auto written = wav_->write(chunk); !written) logger()->warn("couldn't save recorded audio: {}", written.error().full());
}

std::optional<SystemAudio> tap_system_audio(App& app, const fs::path& dir, const Track& track, uint32_t tag) {
  auto fail = [](const Error& e) {
    logger()->warn("recording without the other side: {}", e.full());
    return std::nullopt;
  };
  auto helper = helpers::AudioRun::start(app, {"tap", std::to_string(::getpid())});
  if (!helper) return fail(helper.error());
  std::unique_ptr<helpers::AudioRun> run = std::move(*helper);
  // A helper that can't tap (no monitor source, say) says so and exits at once.
  Recordings* r = state_of(app);
  (r ? r->clock : mivona::Clock::system())->sleep_for(std::chrono::milliseconds(300));
  if (!run->running()) {
    Status ended = run->stop();  // reaps it; its failure line is the error
    std::string why = ended ? std::string(mivona::text::trim(run->errors())) : ended.error().outer();
    return fail(Error(why.empty() ? std::string("the audio helper ended") : why));
  }
  auto sink = TrackSink::create(app, dir, track, tag, nullptr);
  if (!sink) {
    (void)run->stop();  // killed and reaped: nothing would read its output
    return fail(sink.error());
  }
  helpers::AudioRun* reading = run.get();
  std::thread reader([reading, sink = std::move(*sink)]() mutable {
    std::vector<float> chunk(1600);  // 100 ms, as the microphone's chunks
    for (;;) {
      auto n = reading->read_samples(chunk);
      if (!n || *n == 0) break;
      sink->audio(std::vector<float>(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n)));
    }
    sink.reset();  // finishes others.wav
  });
  return SystemAudio{std::move(run), std::move(reader)};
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
std::optional<std::pair<std::string, AsideCount>> running_meeting(Recordings& r) {
  std::lock_guard l(r.sessions_mutex);
  for (const auto& s : r.sessions)
    if (s.info.kind == Kind::meeting) return std::pair{s.info.id, s.asides};
  return std::nullopt;
}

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

Status start(App& app, Kind kind, std::optional<meeting::MeetingApp> application) {
  if (kind == Kind::dictation) return Error("dictations are recorded by the dictation itself");
  Recordings* r = state_of(app);
  if (!r) return Error("recordings aren't kept on this system");
  if (active(app, kind)) return mivona::ok();
  if (kind != Kind::meeting) application.reset();

  std::optional<std::pair<std::string, AsideCount>> meeting;
  if (kind != Kind::meeting) meeting = running_meeting(*r);

  auto made = new_dir(app);
  if (!made) return std::move(made).error();

  std::vector<Track> tracks{Track::you()};
  if (kind == Kind::meeting) voices::ensure(app);
  const uint32_t you_tag = r->next_tag.fetch_add(1);
  const uint32_t others_tag = kind == Kind::meeting ? r->next_tag.fetch_add(1) : 0;
  std::vector<std::pair<uint32_t, std::string>> streams{{you_tag, "you"}};
  if (kind == Kind::meeting) streams.push_back({others_tag, "others"});
  auto vocabulary = settings::custom_word_list(settings::load(app).custom_words);
  if (auto sent = pipeline::send_recording_start(app, made->id, streams, vocabulary); !sent) {
    (void)remove_dir(made->dir);
    return sent;
  }

  AsideCount aside_of = meeting ? meeting->second : nullptr;
  if (aside_of) aside_of->fetch_add(1);
  auto undo = [&] {
    if (aside_of) aside_of->fetch_sub(1);
    (void)pipeline::send_message(app, pipeline::Message::recording_stop(made->id));
    (void)remove_dir(made->dir);
  };

  AsideCount asides = kind == Kind::meeting ? std::make_shared<std::atomic<int>>(0) : nullptr;
  std::optional<audio::Recording> microphone;
  {
    auto sink = TrackSink::create(app, made->dir, Track::you(), you_tag, asides);
    auto host = app.facility<platform::microphone::Host>();
    Result<audio::Recording> started = !sink ? Result<audio::Recording>(std::move(sink).error())
                                       : !host ? Result<audio::Recording>(Error("no microphone found"))
                                               : audio::Recording::start(*host, std::move(*sink));
    if (!started) {
      undo();
      return std::move(started).error().context("couldn't open the microphone");
    }
    microphone.emplace(std::move(*started));
  }

  std::optional<SystemAudio> tap;
  if (kind == Kind::meeting) {
    Track others{"others", "Others", Source::system_audio};
    tap = tap_system_audio(app, made->dir, others, others_tag);
    if (tap) tracks.push_back(others);
  }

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
    microphone->stop();
    if (tap) end_tap(*tap);
    undo();
    return saved;
  }

  Session session;
  session.info = info;
  session.application = application;
  session.dir = made->dir;
  session.microphone = std::move(microphone);
  session.system_audio = std::move(tap);
  session.asides = asides;
  session.aside_of = aside_of;
  // Two starts of one kind may race past the first check: the later one is undone here.
  bool taken = false;
  {
    std::lock_guard l(r->sessions_mutex);
    taken = std::any_of(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.kind == kind; });
    if (!taken) r->sessions.push_back(std::move(session));
  }
  if (taken) {
    logger()->info("a {} was started at the same moment; keeping that one", name(kind));
    session.microphone->stop();
    if (session.system_audio) end_tap(*session.system_audio);
    undo();
    return mivona::ok();
  }
  logger()->info("recording {} ({}){}", info.title, info.id, meeting ? ", an aside" : "");
  set_status(app);
  return mivona::ok();
}

void stop(App& app, std::string_view id) {
  Recordings* r = state_of(app);
  std::optional<Session> session;
  if (r) {
    std::lock_guard l(r->sessions_mutex);
    auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
    if (it != r->sessions.end()) {
      session = std::move(*it);
      r->sessions.erase(it);
    }
  }
  if (!session) {
    logger()->info("no running recording {} to stop", id);
    return;
  }
  if (session->microphone) session->microphone->stop();
  if (session->system_audio) end_tap(*session->system_audio);
  if (session->aside_of) session->aside_of->fetch_sub(1);
  if (session->info.kind == Kind::meeting) CALL_MUTED.store(false);

  RecordingInfo& info = session->info;
  const uint64_t now = r->clock->wall_ms();
  info.ended_at = now;
  if (auto saved = save_info(session->dir, info); !saved)
    logger()->warn("couldn't save the recording: {}", saved.error().full());
  if (!session->hints.empty()) {
    Status written = mivona::files::write_atomic(session->dir / kHintsFile, dump_compact(hints_json(session->hints)), 0600);
    if (!written) logger()->warn("couldn't save who the call app showed speaking: {}", written.error().full());
  }
  (void)pipeline::send_message(app, pipeline::Message::recording_stop(info.id));
  logger()->info("stopped recording {}", info.id);
  analytics::send("recording finished",
                  Json{{"kind", name(info.kind.value_or(Kind::note))},
                       {"duration", (now > info.started_at ? now - info.started_at : 0) / 1000},
                       {"tracks", info.tracks.size()},
                       {"meeting_app", session->application ? Json(session->application->name) : Json(nullptr)},
                       {"aside", info.during.has_value()}});
  set_status(app);
}

void stop_all(App& app) {
  Recordings* r = state_of(app);
  if (!r) return logger()->debug("no recording to stop");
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
  std::thread([&app, id = std::move(id)] { stop(app, id); }).detach();
}

void start_logged(App& app, Kind kind, std::optional<meeting::MeetingApp> application = std::nullopt) {
  if (auto started = start(app, kind, std::move(application)); !started) logger()->warn("couldn't start recording: {}", started.error().full());
}

}  // namespace

void toggle(App& app, Kind kind) {
  logger()->debug("{} recording asked for", name(kind));
  if (auto running = active(app, kind)) return stop_later(app, running->id);
  start_logged(app, kind, kind == Kind::meeting ? meeting::in_call(app) : std::nullopt);
}

void on_shortcut(App& app) {
  if (!setup::status(app).complete) return app_window::show(app);
  if (auto note = active(app, Kind::note)) return stop_later(app, note->id);
  if (auto held = meeting::in_call(app); held && !active(app, Kind::meeting)) return start_logged(app, Kind::meeting, held);
  start_logged(app, Kind::note);
}

std::optional<meeting::MeetingApp> meeting_app(App& app) {
  Recordings* r = state_of(app);
  if (!r) return std::nullopt;
  std::lock_guard l(r->sessions_mutex);
  for (const auto& s : r->sessions)
    if (s.info.kind == Kind::meeting) return s.application;
  return std::nullopt;
}

void set_call_muted(bool muted) {
  if (CALL_MUTED.exchange(muted) != muted) logger()->info("call {}", muted ? "muted: leaving the user out of the meeting" : "unmuted");
}

void add_hint(App& app, std::string_view id, const std::vector<std::string>& speaking, const std::string& source) {
  Recordings* r = state_of(app);
  if (!r) return;
  const uint64_t now = r->clock->wall_ms();
  std::lock_guard l(r->sessions_mutex);
  auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
  if (it == r->sessions.end()) return;
  const uint64_t m = now > it->info.started_at ? now - it->info.started_at : 0;
  const uint64_t start = m < 500 ? 0 : m - 500;
  const uint64_t end = m + 500;
  auto& hints = it->hints;
  if (!hints.empty() && hints.back().speaking == speaking && start <= hints.back().end_ms + 1000) {
    hints.back().end_ms = end;
    return;
  }
  hints.push_back(Hint{start, end, speaking, source});
}

void capture_call(App& app, std::string_view id, int32_t pid) {
  Recordings* r = state_of(app);
  if (!r) return;
  fs::path dir;
  uint64_t ms = 0;
  {
    std::lock_guard l(r->sessions_mutex);
    auto it = std::find_if(r->sessions.begin(), r->sessions.end(), [&](const Session& s) { return s.info.id == id; });
    if (it == r->sessions.end()) return;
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

// ---------------------------------------------------------------------------------------------
// Dictations kept as recordings

DictationAudio::~DictationAudio() {
  if (auto finished = wav_->finish(); !finished) logger()->warn("couldn't finish dictation audio: {}", finished.error());
  if (aside_of_) aside_of_->fetch_sub(1);
}

Result<std::unique_ptr<DictationAudio>> open_dictation(App& app, uint64_t dictation_id) {
  Recordings* r = state_of(app);
  if (!r) return std::unique_ptr<DictationAudio>();
  auto made = new_dir(app);
  if (!made) return std::move(made).error();
  auto wav = Wav::create(made->dir / "you.wav");
  if (!wav) {
    (void)remove_dir(made->dir);
    return std::move(wav).error();
  }
  std::optional<std::pair<std::string, AsideCount>> meeting = running_meeting(*r);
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
    r->dictations[dictation_id] = std::move(info);
  }
  return std::make_unique<DictationAudio>(std::move(*wav), meeting ? meeting->second : nullptr);
}

void dictation_context(App& app, uint64_t dictation_id, std::optional<std::string> app_name,
                       std::optional<std::string> window_title) {
  Recordings* r = state_of(app);
  if (!r) return;
  std::lock_guard l(r->dictations_mutex);
  auto it = r->dictations.find(dictation_id);
  if (it == r->dictations.end()) return;
  it->second.app = std::move(app_name);
  it->second.window = std::move(window_title);
}

void discard_dictation(App& app, uint64_t dictation_id) {
  Recordings* r = state_of(app);
  if (!r) return;
  std::optional<RecordingInfo> info;
  {
    std::lock_guard l(r->dictations_mutex);
    auto it = r->dictations.find(dictation_id);
    if (it == r->dictations.end()) return;
    info = std::move(it->second);
    r->dictations.erase(it);
  }
  if (auto dir = existing_dir(app, info->id)) (void)remove_dir(*dir);
}

void end_dictation(App& app, uint64_t dictation_id, const std::string& text, const std::string& output) {
  Recordings* r = state_of(app);
  if (!r) return;
  std::optional<RecordingInfo> taken;
  {
    std::lock_guard l(r->dictations_mutex);
    auto it = r->dictations.find(dictation_id);
    if (it == r->dictations.end()) return;
    taken = std::move(it->second);
    r->dictations.erase(it);
  }
  RecordingInfo& info = *taken;
  auto stored = [&]() -> Status {
    auto dir = existing_dir(app, info.id);
    if (!dir) return std::move(dir).error();
    const std::string_view said = mivona::text::trim(text);
    if (said.empty() && mivona::text::trim(output).empty()) return remove_dir(*dir);

    const uint64_t now = r->clock->wall_ms();
    const uint64_t length = now > info.started_at ? now - info.started_at : 0;
    info.ended_at = now;
    info.output = output;
    Utterance u{Utterance::make_id("you", 0), "you", 0, length, std::string(said), std::nullopt};
    MIVONA_TRY_CTX(mivona::files::write_atomic(*dir / kTranscriptFile, dump_compact(to_json(u)) + "\n", 0600),
                   "writing the transcript");

    Json props = Json::object();
    props["duration_s"] = length / 1000;
    props["words"] = word_count(output);
    props["insertion"] = settings::name(settings::load(app).insertion);
    analytics::send("dictation finished", props);

    return save_info(*dir, info);
  }();
  if (!stored) logger()->warn("couldn't save the dictation: {:#}", stored.error());
  app.emit_all("recordings-changed", Json(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Transcribing again and media import

namespace {

constexpr std::string_view kPreviousTranscriptFile = "transcript.previous.jsonl";

// A rename or removal whose file may be missing: ENOENT is no failure.
Status tolerate_missing(int rc, std::string_view what, const fs::path& file) {
  if (rc == 0 || errno == ENOENT) return mivona::ok();
  return Error::from_errno(errno, fmt::format("{} {}", what, file.string()));
}

bool being_recorded(Recordings& r, std::string_view id) {
  std::lock_guard l(r.sessions_mutex);
  return std::any_of(r.sessions.begin(), r.sessions.end(), [&](const Session& s) { return s.info.id == id; });
}

// Bytes from the file system as UTF-8, each invalid byte a replacement character.
std::string lossy(std::string_view bytes) { return mivona::text::encode(mivona::text::decode(bytes)); }

}  // namespace

Status transcribe_again(App& app, std::string_view id) {
  Recordings* r = state_of(app);
  if (!r) return Error("recordings aren't kept in this program");
  if (being_recorded(*r, id)) return Error("it's still being recorded");
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto info = load_info(*dir);
  if (!info) return std::move(info).error();

  std::vector<pipeline::SavedTrack> tracks;
  for (const auto& t : info->tracks) {
    if (t.id.find_first_of("/\\.") != std::string::npos) continue;
    if (auto samples = wav_samples(*dir / (t.id + ".wav"))) tracks.push_back({t.id, *samples});
  }
  if (tracks.empty()) return Error("there's no audio to transcribe");

  {
    std::lock_guard l(r->transcribing_mutex);
    if (!r->transcribing.emplace(std::string(id), 0.0f).second) return mivona::ok();
  }

  const fs::path current = *dir / kTranscriptFile;
  const fs::path previous = *dir / kPreviousTranscriptFile;
  Status aside = [&]() -> Status {
    struct stat st {};
    if (::lstat(previous.c_str(), &st) == 0) {
      // An earlier run never ended: its set-aside file is still the transcript to restore, and
      // what it transcribed before it died starts over rather than being appended to.
      return tolerate_missing(::unlink(current.c_str()), "removing", current);
    }
    if (errno != ENOENT) return Error::from_errno(errno, fmt::format("checking {}", previous.string()));
    return tolerate_missing(::rename(current.c_str(), previous.c_str()), "setting aside", current);
  }();
  if (!aside) {
    finish_transcribing(app, id, aside.error().full());
    return aside;
  }
  (void)::unlink((*dir / "voices.json").c_str());

  for (const auto& t : tracks) {
    if (t.speaker != "others") continue;
    logger()->info("transcribing {} again: {} s of others", id, t.samples / 16000);
    voices::ensure(app);
    break;
  }

  const std::vector<std::string> vocabulary = settings::custom_word_list(settings::load(app).custom_words);
  if (auto sent = pipeline::send_recording_replay(app, std::string(id), tracks, vocabulary); !sent) {
    finish_transcribing(app, id, sent.error().full());
    return sent;
  }
  set_status(app);
  return mivona::ok();
}

void transcribing_progress(App& app, std::string_view id, float progress) {
  if (Recordings* r = state_of(app)) {
    std::lock_guard l(r->transcribing_mutex);
    if (auto it = r->transcribing.find(std::string(id)); it != r->transcribing.end()) it->second = progress;
  }
  set_status(app);
}

void finish_transcribing(App& app, std::string_view id, const std::optional<std::string>& error) {
  Recordings* r = state_of(app);
  bool running = false;
  if (r) {
    std::lock_guard l(r->transcribing_mutex);
    running = r->transcribing.erase(std::string(id)) > 0;
  }
  if (!running) {
    // Twice, or after a restart: the files belong to no run, and putting back or deleting
    // the set-aside transcript now would undo a finished run or a later one.
    logger()->info("no transcription of {} is running to finish", id);
    return;
  }
  if (auto dir = existing_dir(app, id)) {
    const fs::path current = *dir / kTranscriptFile;
    const fs::path previous = *dir / kPreviousTranscriptFile;
    Status tidied = mivona::ok();
    if (error) {
      logger()->warn("couldn't transcribe {} again: {}", id, *error);
      tidied = tolerate_missing(::rename(previous.c_str(), current.c_str()), "putting back", previous);
    } else {
      tidied = tolerate_missing(::unlink(previous.c_str()), "removing", previous);
    }
    if (!tidied) logger()->warn("couldn't tidy up after transcribing {} again: {}", id, tidied.error().full());
    forget(*dir);
  }
  logger()->info("transcribed {} again{}", id, error ? " (failed)" : "");
  set_status(app);
  app.emit_all("recordings-changed", Json(nullptr));
}

void end_transcriptions_at_exit(App& app) {
  Recordings* r = state_of(app);
  if (!r) return;
  std::vector<std::string> ids;
  {
    std::lock_guard l(r->transcribing_mutex);
    for (const auto& [id, progress] : r->transcribing) ids.push_back(id);
  }
  for (const auto& id : ids) finish_transcribing(app, id, "Mivona quit before it was done");
}

Result<std::string> import_media(App& app, const std::string& path, std::chrono::milliseconds limit) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mivona::err("not a file: {}", path);
  // Absolute, so that the helper can never read the path as one of its options.
  std::error_code ec;
  const fs::path input = fs::absolute(path, ec);
  if (ec) return mivona::err("not a file: {}", path);

  auto made = new_dir(app);
  if (!made) return std::move(made).error();
  // Every failure from here on removes the directory: a half-made recording is never kept.
  auto failed = [&](Error e) -> Result<std::string> {
    (void)remove_dir(made->dir);
    return e;
  };

  const Track track{"upload", "Upload", Source::upload};
  const fs::path wav = made->dir / (track.id + ".wav");
  auto decoder = helpers::AudioRun::start(app, {"decode", input.string(), wav.string()});
  if (!decoder) return failed(std::move(decoder).error().context("couldn't run the audio decoder"));
  if (auto decoded = (*decoder)->wait(limit); !decoded)
    return failed(std::move(decoded).error().context(fmt::format("couldn't decode {}", path)));

  auto samples = wav_samples(wav);
  if (!samples) return failed(std::move(samples).error());

  const fs::path name = fs::path(path).filename();
  RecordingInfo info;
  info.id = made->id;
  info.kind = Kind::upload;
  info.title = "Upload: " + lossy(name.stem().string());
  info.started_at = made->started_at;
  info.ended_at = made->started_at + *samples * 1000 / 16000;
  info.tracks = {track};
  info.source = source::here(app);
  info.source->file = lossy(name.string());
  if (auto saved = save_info(made->dir, info); !saved) return failed(std::move(saved).error());
  if (int fd = open_in(made->dir / "events.jsonl", O_WRONLY | O_CREAT | O_TRUNC); fd >= 0) ::close(fd);

  if (auto started = transcribe_again(app, made->id); !started) return failed(std::move(started).error());

  const std::string extension = name.extension().string();
  analytics::send("file imported",
                  Json{{"duration", *samples * 1000 / 16000000},
                       {"extension", extension.size() > 1 ? Json(mivona::text::to_lower(lossy(extension.substr(1))))
                                                          : Json(nullptr)}});
  set_status(app);
  return made->id;
}

// ---------------------------------------------------------------------------------------------
// Commands

namespace {

using commands::Call;
using commands::Reply;
using commands::Runs;

// The recording id argument, checked: an id of another shape, or a name that isn't a real
// directory inside the recordings folder, is refused. `missing` answers for an id whose
// directory doesn't exist (a reader answers "nothing" for it).
struct IdArg {
  std::optional<fs::path> dir;  // none: no such recording
  std::optional<std::string> refused;
};
IdArg checked_id(Call& c, const std::string& id) {
  auto d = recording_dir(c.app(), id);
  if (auto* e = std::get_if<DirError>(&d)) {
    if (e->missing) return {};
    return {std::nullopt, e->error.outer()};
  }
  return {std::get<fs::path>(std::move(d)), std::nullopt};
}

// The engine page's segment: times in possibly fractional ms, made whole.
struct Segment {
  double start_ms = 0, end_ms = 0;
  std::string text;
  std::optional<uint32_t> voice;
  std::optional<std::vector<float>> fingerprint;
};

Result<Segment> read_segment(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Segment");
  Segment s;
  READ_INTO(s.start_ms, jr::field(j, "startMs", jr::f64));
  READ_INTO(s.end_ms, jr::field(j, "endMs", jr::f64));
  READ_INTO(s.text, jr::field(j, "text", jr::string));
  if (const Json* v = jr::find(j, "voice"); v && !v->is_null()) READ_INTO(s.voice, jr::u32(*v));
  if (const Json* f = jr::find(j, "fingerprint"); f && !f->is_null())
    READ_INTO(s.fingerprint, jr::sequence<float>(*f, jr::f32));
  return s;
}

// The engine page's labels: [start ms, label] pairs; a repeated start keeps its last label.
Result<std::map<uint64_t, uint32_t>> read_labels(const Json& j) {
  if (!j.is_array()) return jr::invalid_type(j, "a sequence");
  std::map<uint64_t, uint32_t> labels;
  for (const auto& pair : j) {
    if (!pair.is_array() || pair.size() != 2) return jr::invalid_type(pair, "a tuple of size 2");
    uint64_t start = 0;
    uint32_t label = 0;
    READ_INTO(start, jr::u64(pair[0]));
    READ_INTO(label, jr::u32(pair[1]));
    labels[start] = label;
  }
  return labels;
}

uint64_t whole_ms(double ms) {
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({"get_recordings", {"main"}, Runs::sync, [](Call& c) {
               Json out = Json::array();
               for (const auto& r : list(c.app())) out.push_back(to_json(r));
               logger()->debug("listed {} recordings", out.size());
               return Reply::json(std::move(out));
             }});

  table.add({"get_recording_status", {"main"}, Runs::sync,
             [](Call& c) { return Reply::json(to_json(status(c.app()))); }});

  table.add({"get_recording_transcript", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               Json out = Json::array();
               if (checked.dir)
                 for (const auto& u : shown_transcript(c.app(), id)) out.push_back(to_json(u));
               return Reply::json(std::move(out));
             }});

  table.add({"open_recording_folder", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               if (auto root = recordings_dir(c.app()); !root) return Reply::error(root.error().outer());
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               if (!checked.dir) return Reply::error(fmt::format("no recording {}", id));
               auto launcher = c.app().facility<platform::launcher::Launcher>();
               if (!launcher) return Reply::error("folders can't be opened on this desktop");
               if (auto opened = launcher->open_path(*checked.dir); !opened) return Reply::error(opened.error().system());
               return Reply::null();
             }});

  table.add({"recording_event", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, speaker, c, "speaker");
               auto segment = c.record<Segment>("segment", read_segment);
               if (!segment) return Reply::error(segment.error().outer());
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               Utterance u;
               u.start_ms = whole_ms(segment->start_ms);
               u.end_ms = whole_ms(segment->end_ms);
               u.id = Utterance::make_id(speaker, u.start_ms);
               u.speaker = speaker;
               u.text = segment->text;
               if (segment->fingerprint) u.fingerprint = Fingerprint{std::string(kFingerprintModel), *segment->fingerprint};
               on_utterance(c.app(), id, u, segment->voice);
               return Reply::null();
             }});

  table.add({"recording_voices", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, speaker, c, "speaker");
               COMMAND_ARG(std::string, method, c, "method");
               auto labels = c.record<std::map<uint64_t, uint32_t>>("labels", read_labels);
               if (!labels) return Reply::error(labels.error().outer());
               if (auto stored = set_voices(c.app(), id, speaker, method, *labels); !stored)
                 return Reply::error(stored.error().full());
               return Reply::null();
             }});

  table.add({"name_speaker", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(uint32_t, speaker, c, "speaker");
               COMMAND_ARG(std::string, name, c, "name");
               if (auto named = name_speaker(c.app(), id, speaker, name); !named) return Reply::error(named.error().full());
               return Reply::null();
             }});

  table.add({"separate_speaker", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(uint32_t, speaker, c, "speaker");
               if (auto separated = separate_speaker(c.app(), id, speaker); !separated)
                 return Reply::error(separated.error().full());
               return Reply::null();
             }});

  table.add({"start_recording", {"main"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, kind_name, c, "kind");
               auto kind = read_name(Json(kind_name), kKinds);
               if (!kind) return Reply::error(kind.error().outer());
               auto held = *kind == Kind::meeting ? meeting::in_call(c.app()) : std::nullopt;
               if (auto started = start(c.app(), *kind, held); !started) return Reply::error(started.error().full());
               return Reply::null();
             }});

  table.add({"stop_recording", {"main"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               stop(c.app(), id);
               return Reply::null();
             }});

  table.add({"read_track", {"engine"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, track, c, "track");
               COMMAND_ARG(uint64_t, from, c, "from");
               COMMAND_ARG(uint64_t, count, c, "count");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               auto bytes = read_track(c.app(), id, track, from, count);
               if (!bytes) return Reply::error(bytes.error().system());
               return Reply::bytes(std::move(*bytes));
             }});

  table.add({"transcribe_again", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               if (auto started = transcribe_again(c.app(), id); !started) return Reply::error(started.error().full());
               return Reply::null();
             }});

  table.add({"transcribe_again_progress", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(float, progress, c, "progress");
               COMMAND_ARG(bool, done, c, "done");
               COMMAND_ARG(std::optional<std::string>, error, c, "error");
               if (!valid_id(id)) return Reply::error(fmt::format("not a recording id: \"{}\"", id));
               if (done) finish_transcribing(c.app(), id, error);
               else transcribing_progress(c.app(), id, progress);
               return Reply::null();
             }});

  table.add({"import_media", {"main"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, path, c, "path");
               App& app = c.app();
               auto id = app.runtime().run_blocking([&app, &path] { return import_media(app, path); });
               if (!id) return Reply::error(id.error().full());
               return Reply::json(Json(*id));
             }});

  table.add({"speaker_hints", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, speaker, c, "speaker");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               Json out = Json::array();
               if (checked.dir)
                 for (const auto& [start, name] : speaker_hints(c.app(), id, speaker)) out.push_back(Json::array({start, name}));
               return Reply::json(std::move(out));
             }});
}

}  // namespace recordings
