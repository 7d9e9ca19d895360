#include "core/recordings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/debug.hpp"

namespace recordings {

namespace jr = mivona::json_read;
using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;

namespace {

constexpr std::string_view kInfoFile = "recording.json";

auto logger() { return mivona::log::target("recordings"); }

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Recordings* state_of(App& app) { return app.try_state<Recordings>(); }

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

using Row = std::shared_ptr<const RecordingInfo>;
using Rows = std::vector<Row>;

struct Folder {
  std::unordered_map<std::string, Row> records;  // null: can't be listed
  std::shared_ptr<const Rows> sorted = std::make_shared<Rows>();
  bool current = false;              // `sorted` is the list of `records`
  std::vector<std::string> dropped;  // written while the folder was being read
  // Records read for a first stretch answered before the folder was read whole: the whole
  // read takes them instead of reading them again.
  std::unordered_map<std::string, Row> early;
  uint64_t writes = 0;  // the store's own writes seen (`forget`)
  uint64_t reads = 0;   // whole reads done
  // The stretches answered from the newest records alone since the last whole read, as told:
  // the next whole read checks them.
  std::vector<std::pair<ListWindow, std::string>> told;
};

struct ListCache {
  std::mutex mutex;
  std::unordered_map<std::string, Folder> folders;
  // Held by a listing from its look at the folder's names to its update of the cache: a second
  // listing waits, then finds the records read instead of reading them again.
  std::mutex reading;
};

ListCache& cache() {
  static ListCache c;
  return c;
}

// Opens a file inside a recording directory the one safe way (never a link, a FIFO or a
// device); -1 with errno set when it can't.
int open_in(const fs::path& file, int flags) {
  auto fd = mivona::files::open_regular(file, flags, 0600);
  if (!fd) errno = fd.error().os_error().value_or(EINVAL);
  return fd ? *fd : -1;
}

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

Result<std::string> read_in(const fs::path& file) { return mivona::files::read_all(file); }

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

// A listed record: the older layout's speakers turned into the log first (once), then the
// speakers folded from the log. A record that can't be read stays listed under its
// directory's name, with the start its id tells and why, and is logged; nothing is removed.
// (A directory named unlike any recording the store makes is only logged.)
std::optional<RecordingInfo> read_record_file(const fs::path& file, uint64_t size) {
  const fs::path dir = file.parent_path();
  auto unreadable = [&](std::string why, const std::string& detail) -> std::optional<RecordingInfo> {
    const bool listed = valid_id(dir.filename().string());
    logger()->warn("couldn't read {}: {}{}", file.string(), detail,
                   listed ? "; it stays listed as a recording that can't be read" : "");
    if (!listed) return std::nullopt;
    RecordingInfo info;
    info.id = dir.filename().string();
    info.started_at = id_time(info.id);
    info.unreadable = std::move(why);
    return info;
  };
  if (size > kMaxRecordBytes)
    return unreadable("its details file is larger than 1 MB", fmt::format("it holds {} bytes", size));
  auto text = read_in(file);
  if (!text) return unreadable("its details file can't be opened", text.error().full());
  if (!mivona::text::is_valid_utf8(*text)) return unreadable("its details file isn't text", "it isn't UTF-8");
  auto parsed = mivona::parse_json_strict(*text);
  if (!parsed) return unreadable("its details file is cut short or damaged", parsed.error().full());
  {
    // Two readings of one record at once (a first stretch beside the whole read) upgrade it once.
    static std::mutex upgrading;
    std::lock_guard l(upgrading);
    if (auto upgraded = speakers::upgrade(dir, *parsed); !upgraded)
      logger()->warn("couldn't upgrade {}'s speakers: {:#}", dir.string(), upgraded.error());
  }
  auto info = read_info(*parsed);
  if (!info) return unreadable("its details file holds a value of the wrong type", info.error().full());
  info->speakers = speakers::speakers(speakers::load(dir));
  return std::move(*info);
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

Result<Kind> read_kind(const Json& j) { return read_name(j, kKinds); }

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
  if (info.unreadable) j["unreadable"] = *info.unreadable;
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
  j.erase("unreadable");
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
  struct stat st {};
  if (::lstat((dir / kInfoFile).c_str(), &st) == 0 && uint64_t(st.st_size) > kMaxRecordBytes)
    return mivona::err("{} is larger than {} bytes", (dir / kInfoFile).string(), kMaxRecordBytes);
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

Result<fs::path> existing_dir(App& app, std::string_view id) {
  auto d = recording_dir(app, id);
  if (auto* e = std::get_if<DirError>(&d)) return std::move(e->error);
  return std::get<fs::path>(std::move(d));
}

Status remove_dir(const fs::path& dir) {
  forget(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error(fmt::format("removing {}: {}", dir.string(), ec.message()));
  return mivona::ok();
}

void forget(const fs::path& dir) {
  auto& c = cache();
  std::lock_guard l(c.mutex);
  auto it = c.folders.find(dir.parent_path().string());
  if (it == c.folders.end()) return;
  it->second.records.erase(dir.filename().string());
  it->second.early.erase(dir.filename().string());
  it->second.dropped.push_back(dir.filename().string());
  it->second.current = false;
  ++it->second.writes;
}

uint64_t wall_ms(App& app) {
  if (Recordings* r = state_of(app)) return r->clock->wall_ms();
  return mivona::Clock::system()->wall_ms();
}

// ---------------------------------------------------------------------------------------------
// List and metadata updates

namespace {

// A directory entry that may hold a recording (links and files hold none).
struct Entry {
  std::string name;
  bool unknown_type = false;  // the folder's file system didn't tell; looked at before use
};

std::optional<std::vector<Entry>> folder_names(const fs::path& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return std::nullopt;
  std::vector<Entry> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    names.push_back({std::string(name), e->d_type == DT_UNKNOWN});
  }
  ::closedir(d);
  return names;
}

Row early_row(const std::string& folder, const std::string& name) {
  auto& c = cache();
  std::lock_guard l(c.mutex);
  auto f = c.folders.find(folder);
  if (f == c.folders.end()) return nullptr;
  auto it = f->second.early.find(name);
  return it == f->second.early.end() ? nullptr : it->second;
}

ListPage window_of(const Rows& rows, const ListWindow& window) {
  ListPage page;
  page.stored = rows.size();
  std::set<std::string_view> during;
  for (const auto& r : rows) {
    if (window.kind && r->kind != window.kind) continue;
    if (page.total >= window.offset && page.rows.size() < window.limit) {
      page.rows.push_back(*r);
      if (r->during) during.insert(*r->during);
    }
    ++page.total;
  }
  // The titles the rows' meta lines name: one more pass, only when a row was made during another.
  if (!during.empty())
    for (const auto& r : rows)
      if (during.count(r->id)) page.during[r->id] = r->unreadable ? std::nullopt : std::optional(r->title);
  return page;
}

// What a stretch told the page: its rows in order, the counts and the titles named.
std::string told_form(const ListPage& page) {
  std::string out = fmt::format("{} {}", page.total, page.stored);
  for (const auto& r : page.rows) out += "\n" + r.id;
  for (const auto& [id, title] : page.during) out += fmt::format("\n{}={}", id, title.value_or("\x01"));
  return out;
}

// The stretches answered from the newest records alone, against the list read whole: when one
// differs (a record edited by hand to start at another time than its name tells), the windows
// are told to read the list again.
void check_told(App& app, const Rows& rows, const std::vector<std::pair<ListWindow, std::string>>& told) {
  for (const auto& [window, form] : told) {
    if (told_form(window_of(rows, window)) == form) continue;
    logger()->info("the list read whole differs from its first rows as told before; the windows read it again");
    app.emit_all("recordings-changed", Json(nullptr));
    return;
  }
}

// The most rows a stretch answered from the newest records alone reaches, and the most records
// under names of another shape it reads for that (none of them made by this store).
constexpr size_t kNewestRows = 1000;
constexpr size_t kStrayRecords = 32;

// A stretch of the whole list near its top, while the folder isn't read: the names tell every
// recording's start (the store names each directory by the start it writes in the record), so
// only the stretch's own records are read, and the counts come from the names and a look at
// each record's file. None when that can't be known right this way: a stretch of one kind, too
// far down, too many records under other names, or a record read that starts at another time
// than its name tells or holds another id (the whole read answers then). A record out of place
// further down is found by the whole read, which checks what was told (`check_told`).
std::optional<ListPage> newest_window(App& app, const fs::path& root, const std::vector<Entry>& names,
                                      const ListWindow& window, uint64_t writes, uint64_t reads) {
  struct Candidate {
    uint64_t start;
    size_t at;  // in the listing's order, which keeps equal starts in place
    const std::string* name;
    uint64_t size;
    Row row;
  };
  const int folder_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{folder_fd};
  // The record of a recording directory, looked up from the folder itself (never through a
  // link in a recording's place): its size, or none when it holds none yet.
  auto record_size = [&](const std::string& name, bool unknown_type) -> std::optional<uint64_t> {
    struct stat st {};
    if (unknown_type && (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
      return std::nullopt;
    const std::string relative = name + "/" + std::string(kInfoFile);
    if (::fstatat(folder_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  };
  auto read_row = [&](const std::string& name, uint64_t size) -> Row {
    if (Row held = early_row(root.string(), name)) return held;
    auto read = read_record_file(root / name / kInfoFile, size);
    return read ? std::make_shared<const RecordingInfo>(std::move(*read)) : nullptr;
  };
  // A record read as its name promised: its own id, started when its name tells.
  auto as_named = [](const Row& row, const std::string& name) {
    return row->id == name && row->started_at == id_time(name);
  };

  std::vector<Candidate> all;
  all.reserve(names.size());
  size_t strays = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i].name;
    auto size = record_size(name, names[i].unknown_type);
    if (!size) continue;
    if (valid_id(name)) {
      all.push_back({id_time(name), i, &name, *size, nullptr});
      continue;
    }
    // A name of another shape is listed only when its record reads, where that record says.
    if (++strays > kStrayRecords) return std::nullopt;
    if (Row row = read_row(name, *size)) all.push_back({row->started_at, i, &name, *size, std::move(row)});
  }
  const size_t end = std::min(all.size(), window.offset + window.limit);
  auto newer = [](const Candidate& a, const Candidate& b) { return a.start != b.start ? a.start > b.start : a.at < b.at; };
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end), all.end(), newer);

  ListPage page;
  page.stored = page.total = all.size();
  std::vector<std::pair<std::string, Row>> read;
  std::set<std::string> during;
  for (size_t i = 0; i < end; ++i) {
    Candidate& c = all[i];
    if (!c.row) {
      c.row = read_row(*c.name, c.size);
      if (!c.row || !as_named(c.row, *c.name)) return std::nullopt;
      read.emplace_back(*c.name, c.row);
    }
    if (i < window.offset) continue;
    page.rows.push_back(*c.row);
    if (c.row->during) during.insert(*c.row->during);
  }
  // The titles the rows' meta lines name: the rows' own, a stray's, else the record named so.
  for (const auto& id : during) {
    auto held = std::find_if(all.begin(), all.end(), [&](const Candidate& c) { return c.row && c.row->id == id; });
    Row row = held != all.end() ? held->row : nullptr;
    if (!row && valid_id(id)) {
      if (auto size = record_size(id, true)) {
        row = read_row(id, *size);
        if (!row || !as_named(row, id)) return std::nullopt;
        read.emplace_back(id, row);
      }
    }
    if (row) page.during[id] = row->unreadable ? std::nullopt : std::optional(row->title);
  }

  bool told_late = false;
  std::shared_ptr<const Rows> sorted;
  {
    auto& c = cache();
    std::lock_guard l(c.mutex);
    Folder& f = c.folders[root.string()];
    if (f.reads == reads) {
      if (f.writes == writes)
        for (auto& [name, row] : read) f.early.emplace(name, row);
      if (f.told.size() >= 16) f.told.erase(f.told.begin());
      f.told.emplace_back(window, told_form(page));
    } else {
      told_late = true;  // the whole read ended meanwhile
      sorted = f.sorted;
    }
  }
  if (told_late) check_told(app, *sorted, {{window, told_form(page)}});
  return page;
}

// The sorted list of the store's records, shared with the cache (never copied whole).
std::shared_ptr<const Rows> sorted_rows(App& app) {
  static const auto none = std::make_shared<const Rows>();
  auto root = recordings_dir(app);
  if (!root) return none;
  auto& c = cache();
  std::lock_guard reading(c.reading);
  // The names first: when they are the ones known and nothing was written, the list stands.
  auto entries = folder_names(*root);
  if (!entries) return none;
  const std::string folder = root->string();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));

  std::unordered_map<std::string, Row> known;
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
  if (folder_fd < 0) return none;
  std::unordered_map<std::string, Row> seen;
  auto out = std::make_shared<Rows>();
  for (auto& name : names) {
    Row info;
    if (auto it = known.find(name); it != known.end()) {
      info = std::move(it->second);
    } else if (Row read = early_row(folder, name)) {
      info = std::move(read);
    } else {
      // Looked up from the folder itself, never through a link in a recording's place. A
      // directory without its record yet (a dictation running) is looked at again next time.
      struct stat st {};
      if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string relative = name + "/" + std::string(kInfoFile);
      if (::fstatat(folder_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto read = read_record_file(*root / name / kInfoFile, static_cast<uint64_t>(st.st_size)))
        info = std::make_shared<const RecordingInfo>(std::move(*read));
    }
    if (info) out->push_back(info);
    seen.emplace(std::move(name), std::move(info));
  }
  ::close(folder_fd);
  std::stable_sort(out->begin(), out->end(), [](const Row& a, const Row& b) { return a->started_at > b->started_at; });
  std::vector<std::pair<ListWindow, std::string>> told;
  {
    std::lock_guard l(c.mutex);
    Folder& f = c.folders[folder];
    // A record the store wrote while the folder was read is read again next time.
    for (const auto& name : f.dropped) seen.erase(name);
    f.current = f.dropped.empty() && seen.size() == names.size();
    f.records = std::move(seen);
    f.sorted = out;
    f.dropped.clear();
    f.early.clear();
    ++f.reads;
    told = std::exchange(f.told, {});
  }
  check_told(app, *out, told);
  return out;
}

}  // namespace

std::vector<RecordingInfo> list(App& app) {
  auto rows = sorted_rows(app);
  std::vector<RecordingInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(*r);
  return out;
}

ListPage list_window(App& app, const ListWindow& window) {
  // A stretch near the top of the whole list, while most records are still unread (the first
  // listing, or one asked during it), is answered from its own records; any other from the list.
  auto root = recordings_dir(app);
  if (root && !window.kind && window.limit > 0 && window.offset + window.limit <= kNewestRows) {
    if (auto names = folder_names(*root)) {
      auto& c = cache();
      std::shared_ptr<const Rows> sorted;
      size_t unread = 0, known = 0;
      uint64_t writes = 0, reads = 0;
      {
        std::lock_guard l(c.mutex);
        Folder& f = c.folders[root->string()];
        for (const auto& e : *names) {
          const bool listed = f.records.count(e.name) != 0;
          known += listed;
          unread += !listed && f.early.count(e.name) == 0;
        }
        if (f.current && known == names->size() && known == f.records.size()) sorted = f.sorted;
        writes = f.writes;
        reads = f.reads;
      }
      if (sorted) return window_of(*sorted, window);
      if (unread > window.offset + window.limit)
        if (auto page = newest_window(app, *root, *names, window, writes, reads)) return std::move(*page);
    }
  }
  return window_of(*sorted_rows(app), window);
}

std::optional<RecordingInfo> listed(App& app, std::string_view id) {
  auto rows = sorted_rows(app);
  for (const auto& r : *rows)
    if (r->id == id) return *r;
  return std::nullopt;
}

Json to_json(const ListPage& page) {
  Json rows = Json::array();
  for (const auto& r : page.rows) rows.push_back(to_json(r));
  Json during = Json::object();
  for (const auto& [id, title] : page.during) during[id] = nullable(title);
  Json j = Json::object();
  j["rows"] = std::move(rows);
  j["total"] = page.total;
  j["stored"] = page.stored;
  j["during"] = std::move(during);
  return j;
}

void changed(App& app, std::string_view id) {
  Json payload = Json::object();
  payload["id"] = std::string(id);
  auto row = listed(app, id);
  payload["recording"] = row ? to_json(*row) : Json(nullptr);
  logger()->debug("recording {} changed{}", id, row ? "" : "; it's no longer listed");
  app.emit_all("recordings-changed", payload);
}

namespace {

Status update_info(App& app, std::string_view id, const std::function<void(RecordingInfo&)>& change) {
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto info = load_info(*dir);
  if (!info) return std::move(info).error();
  change(*info);
  if (auto saved = save_info(*dir, *info); !saved) return saved;
  changed(app, id);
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
  changed(app, id);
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
  changed(app, id);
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
    if (!mivona::text::is_valid_utf8(line)) continue;  // a line that isn't text hides only itself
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

}  // namespace recordings
