/*
 * Records each dictation as a draft of timed steps and stores it, once finished, as one JSON line
 * in a file. `begin` opens the draft, `step`, `context` and `stages` add to it, and `finish` takes
 * it out, appends it to the file and announces it to the windows. The file is read into a cache
 * the first time something asks for past entries; from then on the cache answers, oldest entry
 * first, and new entries go to both. The draft and the cache have a lock each, and no function
 * here holds both at once.
 */
#include "core/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/commands.hpp"
#include "core/debug.hpp"

namespace history {

namespace jr = mivona::json_read;
using mivona::Error;

namespace {

constexpr std::string_view kFile = "history.jsonl";
// How many of the newest entries `written` looks through; the file and the cache may hold more.
constexpr size_t kWrittenEntries = 100;
// The longest line read as an entry. A dictation's entry holds its text a few times over (the
// stages, the insertion): tens of kilobytes for a long one. A longer line is no entry this
// program wrote; it is skipped without being held in memory, like any line that doesn't read.
constexpr size_t kMaxLineBytes = 1 << 20;

auto logger() { return mivona::log::target("history"); }


std::string curly_quoted(std::string_view s) { return fmt::format("\u201c{}\u201d", s); }

uint64_t wall_now(History& h) { return h.clock->wall_ms(); }

std::chrono::steady_clock::time_point mono_now(History& h) { return h.clock->now(); }

// The check for a reversed order comes first because a negative difference cast to an unsigned
// number would be enormous. Fractions are cut off: 1.9 ms gives 1.
uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Compact output escapes line feeds inside strings, so an entry takes exactly one line whatever
// its text holds. Bytes that aren't UTF-8 are replaced; the default handler would throw on them.
std::string line_of(const Entry& e) { return Json(e).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Keys it doesn't know are passed over, so a line with extra fields still reads. The flags tell a
// missing field from one that is present with 0 or an empty string.
Result<Step> read_step(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Step");
  Step s;
  bool have_at = false;
  bool have_label = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "at") {
      READ_INTO(s.at, jr::u64(v));
      have_at = true;
    } else if (key == "label") {
      READ_INTO(s.label, jr::string(v));
      have_label = true;
    } else if (key == "detail") {
      READ_INTO(s.detail, jr::optional_string(v));
    } else if (key == "text") {
      READ_INTO(s.text, jr::optional_string(v));
    }
  }
  if (!have_at) return jr::missing_field("at");
  if (!have_label) return jr::missing_field("label");
  return s;
}

// The "kind" field chooses the variant and so which other field is required: "text" for inserted,
// "message" for failed, none for the other two. The names must match those to_json writes.
Result<Outcome> read_outcome(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "internally tagged enum Outcome");
  auto kind = jr::field(j, "kind", jr::string);
  if (!kind) return std::move(kind).error();
  const std::string& k = *kind;
  if (k == "inserted") {
    Inserted o;
    READ_INTO(o.text, jr::field(j, "text", jr::string));
    return Outcome(std::move(o));
  }
  if (k == "empty") return Outcome(Empty{});
  if (k == "cancelled") return Outcome(Cancelled{});
  if (k == "failed") {
    Failed o;
    READ_INTO(o.message, jr::field(j, "message", jr::string));
    return Outcome(std::move(o));
  }
  return jr::unknown_variant(k, {"inserted", "empty", "cancelled", "failed"});
}

Result<std::vector<Step>> read_steps(const Json& j) { return jr::sequence<Step>(j, read_step); }

// Writes one line at the end of the file. A last line left without its line feed (a crash
// in the middle of an earlier append) is closed first, so the new entry stays readable.
mivona::Status append_line(const std::filesystem::path& file, const std::string& line) {
  // Reading is needed as well as appending, for the look at the last byte below. The mode given
  // here counts only when the file is created.
  auto opened = mivona::files::open_regular(file, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!opened) return std::move(opened).error();
  int fd = *opened;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0) {
    // An existing file that the group or others may access is narrowed to its owner, since opening
    // it doesn't change its mode.
    if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    char last = '\n';
    // With a file ending in the torn line {"id":7 the data becomes a line feed, the new entry and
    // a line feed: the torn line alone fails to read later. An empty file needs no such closing.
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data = "\n";
  }
  data += line;
  data += '\n';
  std::string_view rest = data;
  // A write may take only part of the data, so the loop goes on with what is left; a call
  // interrupted by a signal is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::from_errno(e, fmt::format("appending to {}", file.string()));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at the close, so its result counts as the result
  // of the append.
  if (::close(fd) != 0) return Error::from_errno(errno, fmt::format("closing {}", file.string()));
  return mivona::ok();
}

// Keeps the whole file under "history.jsonl.unreadable-<ms>" before a rewrite leaves out the
// lines that couldn't be read: a line this program can't read (a torn write, a hand edit, a
// later version's shape) is never deleted. False when no copy could be made.
bool keep_unreadable(const std::filesystem::path& file, size_t lines) {
  auto kept = mivona::files::keep_copy(file, "unreadable");
  if (!kept) {
    if (kept.error().os_error() == ENOENT) return true;  // nothing left to keep
    logger()->warn("couldn't keep a copy of {} ({} of its lines can't be read): {:#}; the entry is appended instead",
                   file.string(), lines, kept.error());
    return false;
  }
  logger()->warn("kept {} whole as {} before dropping its oldest dictations: {} of its lines can't be read",
                 file.string(), kept->string(), lines);
  return true;
}

// Creates the directory when it is missing. Only the storing paths come through here; load uses
// `path` directly, so reading creates nothing.
Result<std::filesystem::path> writable_path(platform::App& app) {
  auto file = path(app);
  if (!file) return std::move(file).error();
  if (auto st = mivona::files::ensure_private_dir(file->parent_path()); !st) return std::move(st).error();
  return file;
}

mivona::Status append_entry(platform::App& app, const Entry& e) {
  auto file = writable_path(app);
  if (!file) return std::move(file).error();
  return append_line(*file, line_of(e));
}

// Stores the cache's newest entry; called with the cache lock held.
mivona::Status store(platform::App& app, History& h, std::vector<Entry>& cache) {
  auto file = writable_path(app);
  if (!file) return std::move(file).error();
  // While the cache is within the limit, one appended line is enough. Once it is full, each
  // further entry makes it one too long and the whole file is rewritten without the oldest.
  if (cache.size() <= MAX_ENTRIES) return append_line(*file, line_of(cache.back()));
  if (h.unreadable > 0) {
    // Without a copy the file must not be rewritten, so the entry is appended and the cache stays
    // over the limit. The next store then tries the copy again.
    if (!keep_unreadable(*file, h.unreadable)) return append_line(*file, line_of(cache.back()));
    // The copy now holds the unreadable lines and the rewrite drops them from the file, so later
    // rewrites need no further copy.
    h.unreadable = 0;
  }
  // The newest entries are at the back, so the surplus goes from the front.
  cache.erase(cache.begin(), cache.end() - MAX_ENTRIES);
  std::string text;
  for (const auto& e : cache) {
    text += line_of(e);
    text += '\n';
  }
  return mivona::files::write_atomic(*file, text, 0600);
}

// Fills the cache from the file; called with the cache lock held.
void fill(platform::App& app, History& h) {
  // An empty cache that is set counts as read; only an unset one sends this to the file.
  if (h.cache) return;
  h.cache = load(app, &h.unreadable);
}

}  // namespace

// ---- JSON ----

void to_json(Json& j, const Step& s) {
  // An absent detail or text is left out here, while an entry's app and window and a stage's
  // detail are written as null.
  j = Json::object();
  j["at"] = s.at;
  j["label"] = s.label;
  if (s.detail) j["detail"] = *s.detail;
  if (s.text) j["text"] = *s.text;
}

void to_json(Json& j, const Outcome& o) {
  j = Json::object();
  std::visit(
      [&j](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes whatever isn't named before it, so a new variant would be written
        // as "failed" or not compile. It needs its own branch here, in read_outcome and in finish.
        if constexpr (std::is_same_v<V, Inserted>) {
          j["kind"] = "inserted";
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<V, Empty>) {
          j["kind"] = "empty";
        } else if constexpr (std::is_same_v<V, Cancelled>) {
          j["kind"] = "cancelled";
        } else {
          j["kind"] = "failed";
          j["message"] = v.message;
        }
      },
      o);
}

void to_json(Json& j, const Entry& e) {
  j = Json::object();
  j["id"] = e.id;
  j["startedAt"] = e.started_at;
  j["durationMs"] = e.duration_ms;
  j["insertion"] = e.insertion;
  j["app"] = e.app ? Json(*e.app) : Json(nullptr);
  j["window"] = e.window ? Json(*e.window) : Json(nullptr);
  j["outcome"] = e.outcome;
  Json steps = Json::array();
  for (const auto& s : e.steps) steps.push_back(s);
  j["steps"] = std::move(steps);
}

void to_json(Json& j, const Stage& s) {
  j = Json::object();
  j["label"] = s.label;
  j["detail"] = s.detail ? Json(*s.detail) : Json(nullptr);
  j["text"] = s.text;
}

// App and window may be missing; the other six fields must be there. A failure in any nested step
// or in the outcome fails the whole entry, and load then skips its line.
Result<Entry> read_entry(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Entry");
  Entry e;
  bool have[6] = {};
  for (const auto& [key, v] : j.items()) {
    if (key == "id") {
      READ_INTO(e.id, jr::u64(v));
      have[0] = true;
    } else if (key == "startedAt") {
      READ_INTO(e.started_at, jr::u64(v));
      have[1] = true;
    } else if (key == "durationMs") {
      READ_INTO(e.duration_ms, jr::u64(v));
      have[2] = true;
    } else if (key == "insertion") {
      READ_INTO(e.insertion, jr::string(v));
      have[3] = true;
    } else if (key == "app") {
      READ_INTO(e.app, jr::optional_string(v));
    } else if (key == "window") {
      READ_INTO(e.window, jr::optional_string(v));
    } else if (key == "outcome") {
      READ_INTO(e.outcome, read_outcome(v));
      have[4] = true;
    } else if (key == "steps") {
      READ_INTO(e.steps, read_steps(v));
      have[5] = true;
    }
  }
  // The order must match the indexes set in `have` above, or the error names the wrong field.
  static constexpr const char* kRequired[6] = {"id", "startedAt", "durationMs", "insertion", "outcome", "steps"};
  for (int i = 0; i < 6; ++i) {
    if (!have[i]) return jr::missing_field(kRequired[i]);
  }
  return e;
}

// Fails on text that isn't strict JSON as well as on JSON of the wrong shape; load treats both
// alike.
Result<Entry> parse_entry_line(std::string_view line) {
  auto j = mivona::parse_json_strict(line);
  if (!j) return std::move(j).error();
  return read_entry(*j);
}

Result<Stage> read_stage(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Stage");
  Stage s;
  bool have_label = false;
  bool have_text = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "label") {
      READ_INTO(s.label, jr::string(v));
      have_label = true;
    } else if (key == "detail") {
      READ_INTO(s.detail, jr::optional_string(v));
    } else if (key == "text") {
      READ_INTO(s.text, jr::string(v));
      have_text = true;
    }
  }
  if (!have_label) return jr::missing_field("label");
  if (!have_text) return jr::missing_field("text");
  return s;
}

// ---- The draft ----

void begin(platform::App& app, uint64_t id, std::string insertion) {
  // A draft still open from an earlier dictation is replaced and its steps are lost. The wall
  // clock gives the start time that is stored, the monotonic one the base for durations, which a
  // clock change can't distort.
  auto& h = app.state<History>();
  Draft d;
  d.id = id;
  d.started_at = wall_now(h);
  d.start = mono_now(h);
  d.insertion = insertion;
  {
    std::lock_guard lock(h.draft_mutex);
    h.draft = std::move(d);
  }
  // Called after the lock is released, because the step is recorded under the same lock.
  step(app, "Started", fmt::format("inserting {}", insertion));
}

void step(platform::App& app, std::string label, std::optional<std::string> detail, std::optional<std::string> text) {
  std::string shown;
  // For these two labels the detail is itself dictated text, so it is shown in quotes like other
  // text. `written` makes the same distinction.
  if ((label == "Typed" || label == LOCKED_IN) && detail && !text) {
    shown = curly_quoted(*detail);
  } else {
    if (detail) shown = *detail;
    if (text) {
      // Detail "a" with text "b" shows "a", a line feed, then an arrow and the quoted "b". A
      // detail that is present but empty still gets its line feed.
      if (!shown.empty() || detail) shown += '\n';
      shown += "\u2192 " + curly_quoted(*text);
    }
  }
  debug::event(app, "dictation", label, std::move(shown));
  record(app, std::move(label), std::move(detail), std::move(text));
}

// Adds to the draft without a debug event, which is how `stages` can show one wording and store
// another. With no dictation open the step is dropped.
void record(platform::App& app, std::string label, std::optional<std::string> detail, std::optional<std::string> text) {
  auto& h = app.state<History>();
  // Taken before the lock, so that waiting for it doesn't add to the step's time.
  auto now = mono_now(h);
  std::lock_guard lock(h.draft_mutex);
  if (!h.draft) return;
  h.draft->steps.push_back(Step{ms_between(h.draft->start, now), std::move(label), std::move(detail), std::move(text)});
}

void context(platform::App& app, const ScreenContext& c) {
  auto& h = app.state<History>();
  {
    // This lock ends with its block: the step at the end takes it again through record.
    std::lock_guard lock(h.draft_mutex);
    if (h.draft) {
      h.draft->app = c.app;
      h.draft->window = c.window;
    }
  }
  // Counts characters, not bytes, and gives 0 for a part that couldn't be had.
  auto count = [](const std::optional<std::string>& s) { return s ? mivona::text::char_count(*s) : 0; };
  // The application and the window, those with a name; no parentheses when neither has one.
  std::string where;
  for (const auto* name : {&c.app, &c.window}) {
    if (!*name || (*name)->empty()) continue;
    if (!where.empty()) where += " \u2014 ";
    where += **name;
  }
  std::string detail = fmt::format("{} characters before the cursor, {} after, {} in the field", count(c.before),
                                   count(c.after), count(c.nearby));
  if (!where.empty()) detail += " (" + where + ")";
  step(app, "Read context", detail);
}

// The debug window gets each stage as a difference from the one before, while the history gets its
// full text. Stages "a b" and then "A b" show the quoted "a b", then "- a b" above "+ A b"; a
// third equal to the second shows only "no change" and its detail.
void stages(platform::App& app, const std::vector<Stage>& list) {
  const std::string* previous = nullptr;
  for (const auto& s : list) {
    std::string label = s.label;
    std::optional<std::string> line;
    if (!previous) {
      line = curly_quoted(s.text);
    } else if (*previous != s.text) {
      line = fmt::format("- {}\n+ {}", *previous, s.text);
    } else {
      label = fmt::format("{}: no change", s.label);
    }
    std::string detail;
    if (s.detail) detail = *s.detail;
    if (line) {
      if (s.detail) detail += '\n';
      detail += *line;
    }
    debug::event(app, "dictation", std::move(label), std::move(detail));
    record(app, s.label, s.detail, s.text);
    // Points into the caller's list, which stays unchanged throughout the loop, so no text is
    // copied.
    previous = &s.text;
  }
}

// Only sets a mark, and the draft stays open until finish. There the mark turns an empty outcome
// into a cancelled one; inserted text or a failure stands as it is.
void cancelled(platform::App& app) {
  auto& h = app.state<History>();
  std::lock_guard lock(h.draft_mutex);
  if (h.draft) h.draft->cancelled = true;
}

void finish(platform::App& app, Outcome outcome) {
  auto& h = app.state<History>();
  std::optional<Draft> draft;
  {
    std::lock_guard lock(h.draft_mutex);
    draft = std::move(h.draft);
    // Moving out of an optional leaves it set, so without the reset later steps would go into the
    // emptied draft and a second finish would store it.
    h.draft.reset();
  }
  // A second finish, or one without a begin, ends here and neither stores nor announces anything.
  if (!draft) return;
  uint64_t duration = ms_between(draft->start, mono_now(h));
  if (std::holds_alternative<Empty>(outcome) && draft->cancelled) outcome = Cancelled{};

  std::visit(
      [&app](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Inserted>) {
          debug::event(app, "dictation", "Inserted", curly_quoted(o.text));
        } else if constexpr (std::is_same_v<O, Empty>) {
          debug::event(app, "dictation", "Nothing heard", std::nullopt);
        } else if constexpr (std::is_same_v<O, Cancelled>) {
          debug::event(app, "dictation", "Cancelled", std::nullopt);
        } else {
          debug::event(app, "dictation", "Failed!", o.message);
        }
      },
      outcome);

  Entry entry{draft->id,           draft->started_at,          duration,
              draft->insertion,    std::move(draft->app),      std::move(draft->window),
              std::move(outcome),  std::move(draft->steps)};
  {
    std::lock_guard lock(h.cache_mutex);
    if (!h.cache) {
      // Nothing has read the file yet: the entry is appended without reading it, so that a
      // dictation's end never waits for a long file. Whoever reads it first finds the entry
      // there; only when it can't be stored is the file read now to keep it in memory.
      if (auto st = append_entry(app, entry); !st) {
        logger()->warn("couldn't save dictation history: {:#}", st.error());
        fill(app, h);
        h.cache->push_back(entry);
      }
    } else {
      // The entry goes into the cache before it is stored, so a failed write still leaves it
      // visible until the program ends or the history is cleared.
      h.cache->push_back(entry);
      if (auto st = store(app, h, *h.cache); !st) logger()->warn("couldn't save dictation history: {:#}", st.error());
    }
  }
  // Sent after the cache lock is released and also when saving failed, so the windows learn of
  // each finished dictation.
  app.emit_all("history", Json(entry));
}

// ---- Reading ----

std::vector<Entry> entries(platform::App& app) {
  auto& h = app.state<History>();
  std::lock_guard lock(h.cache_mutex);
  fill(app, h);
  return std::vector<Entry>(h.cache->rbegin(), h.cache->rend());
}

Status clear(platform::App& app) {
  auto& h = app.state<History>();
  // Held across the removal and the reset, so a dictation ending meanwhile is stored either before
  // both or after both. A dictation still running keeps its draft and is stored when it finishes.
  std::lock_guard lock(h.cache_mutex);
  auto file = path(app);
  if (!file) return std::move(file).error();
  // A file that is already gone counts as cleared. On any other failure the cache is left alone
  // and still matches the file.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    return Error::from_errno(errno, fmt::format("couldn't remove {}", file->string()));
  }
  // Set to an empty list, not unset: the next question is answered without going back to the file.
  h.cache = std::vector<Entry>();
  h.unreadable = 0;
  return mivona::ok();
}

// Joins the texts of the newest entries, newest first, with a line feed between pieces: the
// inserted text, then each step's text and what was typed or locked in. The same words can appear
// several times, once for each stage.
std::string written(platform::App& app) {
  // Read in place under the cache's lock: a dictation's output start asks this each time,
  // and a copy of the whole history per dictation is what it must not cost.
  auto& h = app.state<History>();
  std::lock_guard lock(h.cache_mutex);
  fill(app, h);
  const std::vector<Entry>& all = *h.cache;
  std::string out;
  bool first = true;
  auto add = [&](const std::string& piece) {
    // A flag, not a test for empty output: after an empty first piece the second still needs its
    // line feed.
    if (!first) out += '\n';
    out += piece;
    first = false;
  };
  // The smaller of the two counts keeps the loop's end within the list when there are fewer
  // entries than the limit.
  const size_t n = std::min(all.size(), kWrittenEntries);
  for (auto it = all.rbegin(); it != all.rbegin() + static_cast<std::ptrdiff_t>(n); ++it) {
    const Entry& e = *it;
    if (const auto* ins = std::get_if<Inserted>(&e.outcome)) add(ins->text);
    for (const auto& s : e.steps) {
      if (s.text) add(*s.text);
      if ((s.label == "Typed" || s.label == LOCKED_IN) && s.detail) add(*s.detail);
    }
  }
  return out;
}

std::vector<Entry> load(platform::App& app, size_t* unreadable) {
  // Each entry past the limit pushes out the oldest, so a file of any length leaves just its
  // newest entries in memory.
  std::deque<Entry> newest;
  size_t skipped = 0;
  size_t line_number = 0;
  std::string first_skipped;  // which line and why, for the log
  auto file = path(app);
  if (!file) return {};
  auto opened = mivona::files::open_regular(*file, O_RDONLY);
  if (!opened) {
    // A missing file or directory only means that nothing has been stored yet, so it isn't worth a
    // warning.
    if (opened.error().os_error() != ENOENT && opened.error().os_error() != ENOTDIR)
      mivona::log::target("history")->warn("couldn't read the dictation history: {:#}", opened.error());
    return {};
  }
  int fd = *opened;
  auto skip = [&](std::string why) {
    // Only the first reason is kept; the log gets one warning for the whole file instead of one
    // for each bad line.
    if (skipped++ == 0) first_skipped = fmt::format("line {}: {}", line_number, why);
  };
  // A line that doesn't read as an entry (not UTF-8, not JSON, not an entry's shape, too long)
  // is skipped and the lines after it are read as well: one bad line never hides the rest.
  // It stays in the file, and a rewrite keeps a copy of the file first (store).
  auto take_line = [&](std::string_view line) {
    ++line_number;
    if (!mivona::text::is_valid_utf8(line)) return skip("it isn't UTF-8");
    auto e = parse_entry_line(line);
    if (!e) {
      // Looked at only after parsing has failed, so good lines aren't checked for it. Blank lines
      // aren't counted as unreadable and so don't cause a copy of the file.
      if (mivona::text::trim(line).empty()) return;  // a blank line holds nothing to keep
      return skip(e.error().full());
    }
    newest.push_back(std::move(*e));
    if (newest.size() > MAX_ENTRIES) newest.pop_front();
  };
  // Carries a line across reads. A chunk "ab", line feed, "cd" completes the line "ab" and leaves
  // "cd" here for the next read to continue.
  std::string pending;
  bool too_long = false;  // the line being read has passed kMaxLineBytes: its bytes are dropped
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!too_long) {
        pending.append(piece);
        // A line of exactly 1,048,576 bytes is still accepted. One byte more drops what was
        // gathered and gives its memory back, and the rest of the line is passed over up to its
        // line feed.
        if (pending.size() > kMaxLineBytes) {
          too_long = true;
          pending.clear();
          pending.shrink_to_fit();
        }
      }
      if (nl == std::string_view::npos) break;
      if (too_long) {
        // Counted here because take_line, which counts the other lines, isn't called for this one.
        ++line_number;
        skip(fmt::format("it is longer than {} bytes", kMaxLineBytes));
      } else {
        take_line(pending);
      }
      pending.clear();
      too_long = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The file may end without a line feed; what is left is then judged like any other line.
  if (too_long) {
    ++line_number;
    skip(fmt::format("it is longer than {} bytes", kMaxLineBytes));
  } else if (!pending.empty()) {
    take_line(pending);
  }
  ::close(fd);
  if (skipped > 0)
    logger()->warn("couldn't read {} of the lines of {}; they are left as they are (the first, {})", skipped,
                   file->string(), first_skipped);
  // The count decides in store whether a copy is made before the file is rewritten.
  if (unreadable) *unreadable = skipped;
  return std::vector<Entry>(std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
}

// Only puts the name together and touches no file. An unknown data directory makes storing and
// clearing fail, while load answers with an empty history.
Result<std::filesystem::path> path(platform::App& app) {
  auto dir = app.paths().data_dir;
  if (dir.empty()) return Error("the application data directory is unknown");
  return dir / kFile;
}

// ---- Commands ----

void register_commands(commands::Table& table) {
  // Off the main thread: the first call reads the file.
  table.add({"get_history", {"main"}, commands::Runs::async, [](commands::Call& call) {
               Json list = Json::array();
               for (const auto& e : entries(call.app())) {
                 // The cache can exceed the limit when storing failed or no copy could be made.
                 // Entries come newest first, so stopping here leaves out the oldest.
                 if (list.size() == MAX_ENTRIES) break;
                 list.push_back(e);
               }
               return commands::Reply::json(std::move(list));
             }});
  table.add({"clear_history", {"main"}, commands::Runs::sync, [](commands::Call& call) {
               auto st = clear(call.app());
               if (!st) return commands::Reply::error(st.error(), commands::ErrorForm::full);
               return commands::Reply::null();
             }});
}

}  // namespace history
