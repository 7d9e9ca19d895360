// The dictation history: one entry per dictation (when, how long, how the text was to be
// inserted, where it went, how it ended, and the steps it went through), kept in memory and
// in "history.jsonl" in the application data directory, one JSON object per line, oldest
// first, at most 200.
//
// The running dictation's entry is built step by step in a draft (begin, step, context,
// stages, cancelled) and closed by finish, which stores it and emits the event `history`.
// Every step is mirrored into the debug log under the kind "dictation".
//
// Threads: the dictation controller (main thread), its output thread and its worker write;
// the commands and vocabulary learning read. `history::History` holds two locks, one for
// the draft and one for the entry cache; no function holds both. The file is read once, by
// the first reader (get_history runs on the task runtime, vocabulary learning on the output
// thread); a dictation that ends before then appends its line without reading the file.
// Memory stays bounded by the newest 200 entries, whatever the file's length.
//
// The file holds dictated text: it is created 0600 in a 0700 directory, appended one line
// per dictation, and replaced whole (temporary file, flush, rename) once past 200 entries.
// Lines the program can't read are never dropped silently: they are logged when the file is
// read, and the file is kept whole as "history.jsonl.unreadable-<ms>" before a rewrite.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace history {

using mivona::Json;
using mivona::Result;
using mivona::Status;

inline constexpr size_t MAX_ENTRIES = 200;
// The label of the step recorded when the user typed or clicked while text was live.
inline constexpr std::string_view LOCKED_IN = "You typed or clicked: live text locked in";

struct Step {
  uint64_t at = 0;  // ms since the dictation started
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> text;
  bool operator==(const Step&) const = default;
};

// How a dictation ended, tagged by "kind".
struct Inserted {
  std::string text;
  bool operator==(const Inserted&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using Outcome = std::variant<Inserted, Empty, Cancelled, Failed>;

struct Entry {
  uint64_t id = 0;
  uint64_t started_at = 0;  // ms since the Unix epoch
  uint64_t duration_ms = 0;
  std::string insertion;  // "in place", "as you speak", "from the floating window"
  std::optional<std::string> app;
  std::optional<std::string> window;
  Outcome outcome;
  std::vector<Step> steps;
  bool operator==(const Entry&) const = default;
};

// One stage of the engine page's processing of a final result.
struct Stage {
  std::string label;
  std::optional<std::string> detail;
  std::string text;
  bool operator==(const Stage&) const = default;
};

void to_json(Json& j, const Step& s);
void to_json(Json& j, const Outcome& o);
void to_json(Json& j, const Entry& e);
void to_json(Json& j, const Stage& s);
Result<Entry> read_entry(const Json& j);
// One line of the file: one object, white space around it allowed, a key given twice fails.
Result<Entry> parse_entry_line(std::string_view line);
Result<Stage> read_stage(const Json& j);

// The text around the caret as read for clean-up, with the wider field text (`nearby`).
struct ScreenContext {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> nearby;
};
// Any context record with those five optional texts (cleanup::Context) reads as one.
template <class C>
ScreenContext screen_context(const C& c) {
  return ScreenContext{c.app, c.window, c.before, c.after, c.nearby};
}

// The entry being built for the running dictation.
struct Draft {
  uint64_t id = 0;
  uint64_t started_at = 0;
  std::string insertion;
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::vector<Step> steps;
  std::chrono::steady_clock::time_point start;
  bool cancelled = false;
};

// The shared state object, registered at start-up.
class History {
 public:
  std::mutex cache_mutex;
  std::optional<std::vector<Entry>> cache;  // oldest first; absent until first needed
  size_t unreadable = 0;  // lines of the file that couldn't be read when the cache was filled
  std::mutex draft_mutex;
  std::optional<Draft> draft;

  // Time of the entries (start and duration); tests replace it.
  std::shared_ptr<mivona::Clock> clock = mivona::Clock::system();
};

void begin(platform::App& app, uint64_t id, std::string insertion);
// Mirrors the step into the debug log, then records it.
void step(platform::App& app, std::string label, std::optional<std::string> detail = std::nullopt,
          std::optional<std::string> text = std::nullopt);
// Appends the step to the draft; without a draft the step is dropped.
void record(platform::App& app, std::string label, std::optional<std::string> detail = std::nullopt,
            std::optional<std::string> text = std::nullopt);
void context(platform::App& app, const ScreenContext& c);
template <class C>
  requires(!std::is_same_v<C, ScreenContext>)
void context(platform::App& app, const C& c) {
  context(app, screen_context(c));
}
void stages(platform::App& app, const std::vector<Stage>& stages);
void cancelled(platform::App& app);
void finish(platform::App& app, Outcome outcome);

std::vector<Entry> entries(platform::App& app);  // newest first
// Removes the file and empties the history. When the file cannot be removed the error is
// returned and the history stays as it is, so what is shown matches what the next start
// reads.
Status clear(platform::App& app);
// What the program wrote in the 100 newest dictations, one piece per line.
std::string written(platform::App& app);
// The newest MAX_ENTRIES entries of the file, oldest first. A line that doesn't read as an
// entry (not UTF-8, not JSON, not an entry, longer than a megabyte) is skipped, counted in
// `unreadable` and logged once, and the reading goes on; it stays in the file, and the
// rewrite past MAX_ENTRIES keeps a copy of the file before it leaves such lines out.
std::vector<Entry> load(platform::App& app, size_t* unreadable = nullptr);
Result<std::filesystem::path> path(platform::App& app);

// get_history and clear_history.
void register_commands(commands::Table& table);

}  // namespace history
