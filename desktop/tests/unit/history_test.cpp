/*
 * Checks the dictation history from the first step of a dictation to its line on disk and back. A
 * draft is opened with begin, filled by context, step and stages, and closed by finish, which
 * appends one JSON line, announces it as an event and mirrors the steps to the debug log. Reading
 * goes the other way: the file is parsed line by line, unreadable lines are skipped, and the
 * newest 200 entries come back newest first. The fixture supplies a temporary folder, a fake app
 * and clocks moved by hand, so times and file contents can be compared exactly.
 */
#include "core/history.hpp"

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/debug.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "stores_support.hpp"

namespace {

using history::Entry;
using mivona::Json;
using platform::fake::FakeApp;
using stores_test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds the three fields of a debug event that the tests compare, so that a whole sequence can be
// checked with one == and the order of the lines is checked with it.
struct DebugLine {
  std::string kind, label;
  std::optional<std::string> detail;
  bool operator==(const DebugLine&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DebugLine& d) {
  return os << d.kind << " | " << d.label << " | " << d.detail.value_or("<none>");
}

// Members are built in the order they stand: dir must come before data, and data before app, which
// takes its paths from it. Being first, dir is also destroyed last, after the app and the stores
// that use the folder.
struct Fixture {
  TempDir dir;
  fs::path data = dir.path() / "data";
  FakeApp app{platform::Paths{data, {}, {}, {}}};
  std::shared_ptr<history::History> h = std::make_shared<history::History>();
  std::shared_ptr<debug::Debug> log = std::make_shared<debug::Debug>();
  uint64_t wall = 1'700'000'000'000;
  // Starts an hour past the clock's zero point, so a start time left at its default would show as
  // an offset of 3600000 ms instead of passing unnoticed.
  Clock::time_point mono = Clock::time_point(std::chrono::hours(1));

  // The wall clock stands still while the monotonic one is moved by advance().
  struct TestClock : mivona::Clock {
    // Points back at the fixture and reads its clocks on each call, so a later advance() is seen
    // at once. The fixture must therefore not be copied or moved while its history is in use.
    Fixture* f;
    explicit TestClock(Fixture* f) : f(f) {}
    std::chrono::steady_clock::time_point now() override { return f->mono; }
    // Returns at once and leaves mono alone; time passes in these tests through advance().
    bool sleep_for(std::chrono::milliseconds) override { return true; }
    uint64_t wall_ms() override { return f->wall; }
  };

  // The history gets its test clock before the app takes it over. Both stores are shared pointers
  // kept in the fixture as well, which is how a test can reach the log's ring after manage().
  Fixture() {
    h->clock = std::make_shared<TestClock>(this);
    app.manage(h);
    log->capture = true;
    app.manage(log);
  }
  std::vector<DebugLine> debug() {
    std::vector<DebugLine> out;
    for (const auto& e : debug::events(app)) out.push_back({e.kind, e.label, e.detail});
    return out;
  }
  // Empties the ring directly, hence the lock. Tests call it after begin() to drop the "Started"
  // line and compare just what follows.
  void clear_debug() {
    std::lock_guard l(log->mutex);
    log->ring.clear();
  }
  void advance(int ms) { mono += std::chrono::milliseconds(ms); }
  fs::path file() const { return data / "history.jsonl"; }
  std::vector<std::string> file_lines() const { return stores_test::lines_of(stores_test::read_file(file())); }
};

// Builds one stored line without its newline, which the callers add. The start time follows from
// the id, so entry 7 starts at 1007 and entries with different ids differ in more than the id.
std::string entry_line(uint64_t id, history::Outcome outcome = history::Inserted{"text"},
                       std::vector<history::Step> steps = {}) {
  Entry e{id, 1000 + id, 50, "from the floating window", "App", std::nullopt, std::move(outcome), std::move(steps)};
  return Json(e).dump();
}

// An entry cut in the middle of a two-byte character and joined to what followed, as a torn
// write leaves it: the line is not UTF-8.
std::string torn_entry_line(uint64_t id) {
  // The é is the two bytes C3 A9 in UTF-8. Removing A9 leaves C3 followed by a space, which no
  // UTF-8 decoder may accept, while the JSON around it stays whole.
  std::string line = entry_line(id, history::Inserted{"caf\u00e9 au lait"});
  line.erase(line.find("\xa9"), 1);
  return line;
}

// Writes ids 1 to n in file order, oldest first, so the id of a line is also its line number.
void write_lines(const fs::path& file, size_t n) {
  std::string text;
  for (size_t i = 1; i <= n; ++i) text += entry_line(i) + "\n";
  stores_test::write_file(file, text);
}

// Follows one dictation through all its outputs. The advances of 120, 30, 5 and 400 ms add up to
// step times of 120, 150, 155 and 555.
TEST(History, DictationLeavesOneEntryWithItsStepsStoredAndAnnounced) {
  Fixture f;
  history::begin(f.app, 7, "from the floating window");
  f.advance(120);
  // The é shows that characters are counted and not bytes: "héllo" is six bytes but is reported as
  // 5 characters before the cursor.
  history::context(f.app, history::ScreenContext{"Mail", "Re: plans", "héllo", "x", "héllo x"});
  f.advance(30);
  history::step(f.app, "Recording stopped");
  f.advance(5);
  // The three stages are handed over in one call, so they share one time, 155, and keep the order
  // of the list.
  history::stages(f.app, {{"Recognised", std::nullopt, "hello"},
                          {"Vocabulary", "respelled 0 words", "hello"},
                          {"Cleanup", std::nullopt, "Hello."}});
  f.advance(400);
  history::step(f.app, "Pasted");
  history::finish(f.app, history::Inserted{"Hello."});

  // The start comes from the wall clock and the duration from the monotonic one. Nothing advances
  // between the last step and finish(), so the duration equals the time of "Pasted", 555.
  Entry expected{7,
                 f.wall,
                 555,
                 "from the floating window",
                 "Mail",
                 "Re: plans",
                 history::Inserted{"Hello."},
                 {{0, "Started", "inserting from the floating window", std::nullopt},
                  {120, "Read context", "5 characters before the cursor, 1 after, 7 in the field (Mail \u2014 Re: plans)",
                   std::nullopt},
                  {150, "Recording stopped", std::nullopt, std::nullopt},
                  {155, "Recognised", std::nullopt, "hello"},
                  {155, "Vocabulary", "respelled 0 words", "hello"},
                  {155, "Cleanup", std::nullopt, "Hello."},
                  {555, "Pasted", std::nullopt, std::nullopt}}};
  auto all = history::entries(f.app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], expected);

  // The line on disk must be the same bytes as the JSON of the entry, and file and folder must be
  // open to their owner alone, since they hold dictated text.
  EXPECT_EQ(f.file_lines(), std::vector<std::string>{Json(expected).dump()});
  EXPECT_EQ(stores_test::mode_of(f.file()), 0600u);
  EXPECT_EQ(stores_test::mode_of(f.data), 0700u);

  auto events = f.app.events_named("history");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload, Json(expected));

  // The debug lines are worded differently from the stored steps. The first text is quoted, a
  // stage that leaves the text as it was is marked "no change", one that alters it shows a
  // two-line diff, and finish() adds a line for the outcome that isn't among the steps.
  std::vector<DebugLine> debug{
      {"dictation", "Started", "inserting from the floating window"},
      {"dictation", "Read context", "5 characters before the cursor, 1 after, 7 in the field (Mail \u2014 Re: plans)"},
      {"dictation", "Recording stopped", std::nullopt},
      {"dictation", "Recognised", "\u201chello\u201d"},
      {"dictation", "Vocabulary: no change", "respelled 0 words"},
      {"dictation", "Cleanup", "- hello\n+ Hello."},
      {"dictation", "Pasted", std::nullopt},
      {"dictation", "Inserted", "\u201cHello.\u201d"},
  };
  EXPECT_EQ(f.debug(), debug);
}

// The two kinds of absence are written differently: an entry without app or window has them as
// null, while a step without detail or text lacks the key.
TEST(History, JsonKeepsKeyOrderAndLeavesAbsentStepFieldsOut) {
  Entry e{1, 2, 3, "in place", std::nullopt, std::nullopt, history::Failed{"Transcription took too long."},
          {{4, "Typed", "hi", std::nullopt}}};
  EXPECT_EQ(Json(e).dump(),
            R"({"id":1,"startedAt":2,"durationMs":3,"insertion":"in place","app":null,"window":null,)"
            R"("outcome":{"kind":"failed","message":"Transcription took too long."},)"
            R"("steps":[{"at":4,"label":"Typed","detail":"hi"}]})");
}

TEST(History, DebugDetailsOfStepsFollowTheirShape) {
  Fixture f;
  history::begin(f.app, 1, "as you speak");
  f.clear_debug();
  history::step(f.app, "Typed", "hel");
  history::step(f.app, std::string(history::LOCKED_IN), "hello wor");
  history::step(f.app, "Cleanup skipped", "too short", "hello");
  history::step(f.app, "Committed in place", std::nullopt, "hello");
  history::context(f.app, history::ScreenContext{});
  // What a step is called decides how its detail reads: under "Typed" and the locked-in label it
  // is dictated text and gets quotes, elsewhere it is a remark and stays bare. A step's text
  // follows an arrow, on a line of its own when there is a detail before it.
  std::vector<DebugLine> expected{
      {"dictation", "Typed", "\u201chel\u201d"},
      {"dictation", std::string(history::LOCKED_IN), "\u201chello wor\u201d"},
      {"dictation", "Cleanup skipped", "too short\n\u2192 \u201chello\u201d"},
      {"dictation", "Committed in place", "\u2192 \u201chello\u201d"},
      {"dictation", "Read context", "0 characters before the cursor, 0 after, 0 in the field"},
  };
  EXPECT_EQ(f.debug(), expected);
}

TEST(History, ReadContextNamesTheApplicationAndWindowThatHaveAName) {
  using Name = std::optional<std::string>;
  // An empty name counts as a missing one. The dash appears only between two real names, and with
  // neither of them the brackets go too.
  const std::vector<std::tuple<Name, Name, std::string>> cases = {
      {"Mail", "Re: plans", " (Mail \u2014 Re: plans)"},
      {"Mail", std::nullopt, " (Mail)"},
      {std::nullopt, "Re: plans", " (Re: plans)"},
      {"", "Re: plans", " (Re: plans)"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& [app, window, tail] : cases) {
    Fixture f;
    history::begin(f.app, 1, "in place");
    f.clear_debug();
    history::ScreenContext c;
    c.app = app;
    c.window = window;
    history::context(f.app, c);
    ASSERT_EQ(f.debug().size(), 1u);
    EXPECT_EQ(f.debug()[0].detail, "0 characters before the cursor, 0 after, 0 in the field" + tail);
  }
}

// Covers the calls that come out of order. A step with no open draft reaches the debug log but no
// entry, and a finish with no open draft does nothing.
TEST(History, CancelledEmptyDictationEndsCancelledAndStepsOutsideADraftAreOnlyMirrored) {
  Fixture f;
  history::step(f.app, "Pasted");  // before begin
  history::begin(f.app, 1, "in place");
  history::cancelled(f.app);
  history::finish(f.app, history::Empty{});
  history::step(f.app, "Pressed Return");  // after finish
  history::finish(f.app, history::Empty{});  // no draft: nothing

  history::begin(f.app, 2, "in place");
  history::cancelled(f.app);
  // Text that was inserted outweighs the cancel: this entry ends as Inserted, while the empty one
  // before it ends as Cancelled.
  history::finish(f.app, history::Inserted{"kept"});

  history::begin(f.app, 3, "in place");
  history::begin(f.app, 4, "in place");  // drops the unfinished draft of 3
  history::finish(f.app, history::Empty{});

  auto all = history::entries(f.app);
  // Five finishes were called but one had no draft, and the draft of 3 was replaced before it
  // ended, so ids 4, 2 and 1 remain, newest first.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 4u);
  EXPECT_EQ(all[0].outcome, history::Outcome(history::Empty{}));
  EXPECT_EQ(all[1].outcome, history::Outcome(history::Inserted{"kept"}));
  EXPECT_EQ(all[2].outcome, history::Outcome(history::Cancelled{}));
  // Neither "Pasted" from before begin nor "Pressed Return" from after finish may have slipped
  // into the entry.
  ASSERT_EQ(all[2].steps.size(), 1u);
  EXPECT_EQ(all[2].steps[0].label, "Started");
  EXPECT_EQ(f.app.events_named("history").size(), 3u);
  size_t mirrored = 0;
  for (const auto& d : f.debug()) mirrored += (d.label == "Pasted" || d.label == "Pressed Return");
  EXPECT_EQ(mirrored, 2u);
}

// Tries the limit from both sides: 199 lines grow to exactly 200 without a loss, and from 200 on
// each new entry pushes out the oldest ones.
TEST(History, FileKeepsAtMost200EntriesNewestLast) {
  struct Case {
    size_t lines;
    size_t loaded;
    size_t after;
  };
  // A longer file loads its newest 200 only: what is kept in memory doesn't grow with it.
  const Case cases[] = {{0, 0, 1}, {199, 199, 200}, {200, 200, 200}, {201, 200, 200}, {250, 200, 200}};
  for (const auto& c : cases) {
    Fixture f;
    // With no lines the file is not created at all, so the first case also covers a missing file.
    if (c.lines) write_lines(f.file(), c.lines);
    EXPECT_EQ(history::entries(f.app).size(), c.loaded) << c.lines;

    history::begin(f.app, 9999, "in place");
    history::finish(f.app, history::Inserted{"newest"});

    auto lines = f.file_lines();
    ASSERT_EQ(lines.size(), c.after) << c.lines;
    EXPECT_EQ(history::parse_entry_line(lines.back())->id, 9999u);
    if (c.lines + 1 > 200) {
      // The oldest went first: the file starts with the entry after those dropped.
      EXPECT_EQ(history::parse_entry_line(lines.front())->id, c.lines + 1 - 199) << c.lines;
    }
    EXPECT_EQ(history::entries(f.app).size(), c.after);
    EXPECT_EQ(stores_test::mode_of(f.file()), 0600u);
    // Another launch reads the same.
    FakeApp next(platform::Paths{f.data, {}, {}, {}});
    // A new History has nothing in memory, so what this app returns can only come from the file.
    next.manage(std::make_shared<history::History>());
    EXPECT_EQ(history::entries(next), history::entries(f.app)) << c.lines;
  }
}

TEST(History, BadLinesAreSkippedAndTheRestIsRead) {
  struct Case {
    const char* what;
    std::string line;
    bool readable;
  };
  // The readable flag separates what is tolerated (white space around the object, unknown keys,
  // null or missing optional fields) from what drops the line: a missing required field, a wrong
  // type, a repeated key or text after the object.
  const Case cases[] = {
      {"blank", "", false},
      {"spaces", "   \t", false},
      {"not json", "{\"id\": 3, ", false},
      {"trailing text", entry_line(3) + " x", false},
      {"surrounding white space", "  " + entry_line(3) + " \r", true},
      {"array", "[1]", false},
      {"missing id", R"({"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"empty"},"steps":[]})", false},
      {"missing steps", R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"empty"}})", false},
      {"missing outcome", R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","steps":[]})", false},
      {"unknown kind", R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"lost"},"steps":[]})",
       false},
      {"inserted without text",
       R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"inserted"},"steps":[]})", false},
      {"failed without message",
       R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"failed"},"steps":[]})", false},
      {"step without label",
       R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"empty"},"steps":[{"at":1}]})", false},
      {"negative id", R"({"id":-3,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"empty"},"steps":[]})",
       false},
      {"id as text",
       R"({"id":"3","startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"empty"},"steps":[]})", false},
      {"bytes that are not UTF-8", "\xff\xfe garbage", false},
      {"an entry torn inside a character", torn_entry_line(3), false},
      {"key twice",
       R"({"id":3,"id":4,"startedAt":1,"durationMs":1,"insertion":"x","outcome":{"kind":"empty"},"steps":[]})", false},
      {"app missing, window null, step detail null, unknown key",
       R"({"id":3,"startedAt":1,"durationMs":1,"insertion":"x","window":null,"outcome":{"kind":"empty"},)"
       R"("steps":[{"at":1,"label":"Started","detail":null}],"mood":"fine"})",
       true},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The line under test sits between two good ones, so a reader that gave up at it, or swallowed
    // its neighbour, would be caught too.
    stores_test::write_file(f.file(), entry_line(1) + "\n" + c.line + "\n" + entry_line(2) + "\n");
    auto all = history::entries(f.app);
    ASSERT_EQ(all.size(), c.readable ? 3u : 2u) << c.what;
    EXPECT_EQ(all.front().id, 2u) << c.what;
    EXPECT_EQ(all.back().id, 1u) << c.what;
    if (c.readable) {
      EXPECT_EQ(all[1].id, 3u);
      // A missing app and a null window must both read as no value, and so must a null detail in a
      // step.
      if (std::string(c.what).rfind("app missing", 0) == 0) {
        EXPECT_FALSE(all[1].app.has_value());
        EXPECT_FALSE(all[1].window.has_value());
        EXPECT_EQ(all[1].steps[0], (history::Step{1, "Started", std::nullopt, std::nullopt}));
      }
    }
  }
}

// An unreadable line must not count towards the 200 nor take a readable entry with it, wherever in
// the file it stands.
TEST(History, RewritePast200KeepsEveryEntryAroundALineThatIsNotUtf8) {
  struct Case {
    const char* what;
    size_t bad_after;  // the line that is not UTF-8 follows the entry with this id
  };
  const Case cases[] = {
      {"among the newest 200", 250},
      {"among the oldest, dropped anyway", 5},
      {"first line", 0},
  };
  constexpr size_t kLines = 260;
  for (const auto& c : cases) {
    Fixture f;
    std::string text;
    if (c.bad_after == 0) text += torn_entry_line(0) + "\n";
    for (size_t i = 1; i <= kLines; ++i) {
      text += entry_line(i) + "\n";
      if (i == c.bad_after) text += torn_entry_line(i) + "\n";
    }
    stores_test::write_file(f.file(), text);
    ASSERT_EQ(history::entries(f.app).size(), 200u) << c.what;

    history::begin(f.app, 9999, "in place");
    history::finish(f.app, history::Inserted{"newest"});

    // The file holds the 199 newest entries of the old file and the new one.
    std::vector<uint64_t> expected;
    // Starts at 260 - 198 = 62, and 62 to 260 makes 199 ids; with 9999 that is the full 200.
    for (uint64_t id = kLines - 198; id <= kLines; ++id) expected.push_back(id);
    expected.push_back(9999);
    std::vector<uint64_t> stored;
    for (const auto& line : f.file_lines()) stored.push_back(history::parse_entry_line(line)->id);
    EXPECT_EQ(stored, expected) << c.what;

    FakeApp next(platform::Paths{f.data, {}, {}, {}});
    next.manage(std::make_shared<history::History>());
    EXPECT_EQ(history::entries(next), history::entries(f.app)) << c.what;
    // The line that isn't text is not lost: the old file was kept whole before the rewrite.
    auto kept = stores_test::files_starting(f.data, "history.jsonl.unreadable-");
    // One copy is kept even when the bad line stood among those the rewrite drops anyway, and it
    // matches the old file byte for byte.
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_EQ(stores_test::read_file(kept[0]), text) << c.what;
  }
}

// The store at start-up, read through get_history, then a dictation that rewrites the file:
// a line that can't be read is logged, never hides the lines around it, and is still on disk
// after the rewrite; what the page gets is the newest 200 whatever the file holds.
TEST(HistoryStore, ALineItCantReadIsLoggedKeptOnDiskAndHidesNothing) {
  const std::string wrong_type =
      R"({"id":3,"startedAt":1,"durationMs":"2 s","insertion":"x","outcome":{"kind":"empty"},"steps":[]})";
  // 3 << 20 is 3145728 characters, well past the 1048576 bytes named in the log message. The entry
  // is valid otherwise, so its length alone makes it unreadable.
  const std::string huge = entry_line(3, history::Inserted{std::string(3 << 20, 'a')});
  struct Case {
    const char* what;
    std::string line;  // put after the entry with id 240, among the newest 200
    size_t entries;    // valid entries around it
    // Left empty, it matches any reason, and the check then covers just the line number.
    std::string why;   // what the log line says of it
  };
  // With 250 entries the newest 200 are ids 51 to 250, so a line after entry 240 lies within the
  // part that is shown. The last case has no bad line and must leave neither a log line nor a
  // copy.
  const Case cases[] = {
      {"a wrong-typed field", wrong_type, 250, "invalid type"},
      {"a line cut short", wrong_type.substr(0, 40), 250, ""},
      {"bytes that are not UTF-8", torn_entry_line(3), 250, "it isn't UTF-8"},
      {"one line of 3 MB", huge, 250, "it is longer than 1048576 bytes"},
      {"a thousand entries and nothing wrong", "", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::string text;
    for (size_t i = 1; i <= c.entries; ++i) {
      text += entry_line(i) + "\n";
      if (i == 240 && !c.line.empty()) text += c.line + "\n";
    }
    stores_test::write_file(f.file(), text);
    stores_test::LogCapture logs({"history"});
    commands::Table table;
    history::register_commands(table);
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{"get_history", "main", Json::object(), {}, reply};
    // Commands are handled on the main thread here; the answer arrives through the responder,
    // where index 0 of the result is the JSON reply.
    ASSERT_TRUE(f.app.run_on_main([&] { table.handle(f.app, std::move(inv)); }));
    auto got = reply->wait();
    ASSERT_EQ(got.index(), 0u);
    const Json& shown = std::get<0>(got);
    ASSERT_EQ(shown.size(), 200u);
    // Newest first without a gap: with 250 entries this runs from 250 down to 51, so the bad line
    // took no entry's place.
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(shown[i]["id"], c.entries - i);

    if (c.line.empty()) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      ASSERT_EQ(logs.lines().size(), 1u);
      const std::string said = logs.lines()[0];
      EXPECT_EQ(said.rfind("warning couldn't read 1 of the lines of " + f.file().string(), 0), 0u) << said;
      // Ids equal line numbers up to 240, which puts the bad line at 241.
      EXPECT_NE(said.find("line 241: " + c.why), std::string::npos) << said;
      // Keeps the message short whatever the line holds; the 3 MB line must not be copied into the
      // log.
      EXPECT_LT(said.size(), 2200u);
    }

    history::begin(f.app, 9999, "in place");
    history::finish(f.app, history::Inserted{"newest"});
    EXPECT_EQ(f.file_lines().size(), 200u);
    auto kept = stores_test::files_starting(f.data, "history.jsonl.unreadable-");
    if (c.line.empty()) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(stores_test::read_file(kept[0]), text);
    EXPECT_TRUE(logs.has("warning kept " + f.file().string() + " whole as " + kept[0].string() +
                         " before dropping its oldest dictations: 1 of its lines can't be read"));

    // The rewritten file reads whole: a later rewrite keeps no copy again.
    history::begin(f.app, 10000, "in place");
    history::finish(f.app, history::Inserted{"newer"});
    EXPECT_EQ(stores_test::files_starting(f.data, "history.jsonl.unreadable-").size(), 1u);
  }
}

// A dictation that ends before anything read the file appends its line without reading it,
// and is found there by the first reader.
TEST(History, ADictationEndingFirstAppendsWithoutReadingTheFile) {
  Fixture f;
  write_lines(f.file(), 250);
  history::begin(f.app, 9999, "in place");
  history::finish(f.app, history::Inserted{"newest"});
  // 250 old lines and the new one: nothing is trimmed, because the file hasn't been read yet and
  // stays over the limit for now.
  EXPECT_EQ(f.file_lines().size(), 251u);
  auto all = history::entries(f.app);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().id, 9999u);
  history::begin(f.app, 10000, "in place");
  history::finish(f.app, history::Inserted{"newer"});
  // Once entries() has read the file, the next finish brings it back to 200 lines.
  EXPECT_EQ(f.file_lines().size(), 200u);
}

TEST(History, AppendAfterAHalfWrittenLastLineKeepsTheNewEntryReadable) {
  Fixture f;
  // The last line has no newline, as after an interrupted write. If the new entry were simply
  // added behind it, the two would form one unreadable line and entry 3 would be lost with entry
  // 2.
  stores_test::write_file(f.file(), entry_line(1) + "\n" + R"({"id":2,"startedAt":1,"dur)");
  history::begin(f.app, 3, "in place");
  history::finish(f.app, history::Empty{});

  FakeApp next(platform::Paths{f.data, {}, {}, {}});
  next.manage(std::make_shared<history::History>());
  auto all = history::entries(next);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 3u);
  EXPECT_EQ(all[1].id, 1u);
}

// The result runs from the newest entry to the oldest. Within an entry the inserted text comes
// first, then the steps in order, and a step's text goes before its detail.
TEST(History, WrittenCollectsInsertedTextsAndStepTextsOfThe100Newest) {
  Fixture f;
  // There are 101 entries, so the 100 newest are ids 2 to 101 and this text falls just outside.
  std::string text = entry_line(1, history::Inserted{"TOO OLD"}) + "\n";
  for (uint64_t id = 2; id <= 98; ++id) text += entry_line(id, history::Empty{}) + "\n";
  text += entry_line(99, history::Failed{"boom"}, {{1, "Recognised", std::nullopt, "failed words"}}) + "\n";
  // A detail counts as written text under "Typed" and the locked-in label, so "not text" under
  // "Pasted" is left out, as is the failure message "boom" above.
  text += entry_line(100, history::Cancelled{},
                     {{1, "Typed", "typed live", std::nullopt},
                      {2, std::string(history::LOCKED_IN), "locked words", std::nullopt},
                      {3, "Pasted", "not text", std::nullopt}}) +
          "\n";
  text += entry_line(101, history::Inserted{"Final words."},
                     {{1, "Recognised", std::nullopt, "final words"}, {2, "Typed", "both", "kept"}}) +
          "\n";
  stores_test::write_file(f.file(), text);

  EXPECT_EQ(history::written(f.app), "Final words.\nfinal words\nkept\nboth\ntyped live\nlocked words\nfailed words");

  Fixture empty;
  EXPECT_EQ(history::written(empty.app), "");
}

TEST(History, ClearRemovesTheFileAndTheEntries) {
  Fixture f;
  write_lines(f.file(), 3);
  EXPECT_EQ(history::entries(f.app).size(), 3u);
  ASSERT_TRUE(history::clear(f.app));
  EXPECT_TRUE(history::entries(f.app).empty());
  EXPECT_FALSE(fs::exists(f.file()));
  ASSERT_TRUE(history::clear(f.app)) << "a missing file is success";
}

// Runs once with the entries already in memory and once without, since a failed clear must neither
// empty the memory nor pretend that the file is gone.
TEST(History, ClearThatCannotRemoveTheFileReportsItAndKeepsTheHistoryAsStored) {
  for (bool loaded_before : {true, false}) {
    Fixture f;
    write_lines(f.file(), 3);
    if (loaded_before) {
      EXPECT_EQ(history::entries(f.app).size(), 3u);
    }
    // Something unlink refuses even to root: a directory in the file's place.
    fs::rename(f.file(), f.data / "moved.jsonl");
    // The inner folder makes a directory under the file's own name, and unlink fails on that.
    fs::create_directories(f.file() / "x");

    auto st = history::clear(f.app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full().rfind("couldn't remove " + f.file().string() + ": ", 0), 0u) << st.error().full();
    // Entries read earlier are still there after the failure. Without an earlier read there is
    // just the directory to read from, which yields none.
    EXPECT_EQ(history::entries(f.app).size(), loaded_before ? 3u : 0u);
  }
}

TEST(History, StoreFailureKeepsTheEntryInMemoryWarnsAndStillAnnounces) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the data folder can't be created
  // whatever the user's rights.
  stores_test::write_file(dir.path() / "plain-file", "x");
  FakeApp app(platform::Paths{dir.path() / "plain-file" / "data", {}, {}, {}});
  app.manage(std::make_shared<history::History>());
  stores_test::LogCapture logs({"history"});
  history::begin(app, 1, "in place");
  history::finish(app, history::Empty{});
  EXPECT_EQ(history::entries(app).size(), 1u);
  EXPECT_EQ(app.events_named("history").size(), 1u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("warning couldn't save dictation history: ", 0), 0u) << logs.lines()[0];
}

// Label and text are required and named in the error when missing; a null detail reads as none and
// an unknown key is ignored.
TEST(History, StagesReadFromTheEnginePage) {
  auto s = history::read_stage(Json::parse(R"({"label":"Cleanup","detail":null,"text":"Hi.","extra":1})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (history::Stage{"Cleanup", std::nullopt, "Hi."}));
  EXPECT_EQ(history::read_stage(Json::parse(R"({"label":"Cleanup"})")).error().full(), "missing field `text`");
  EXPECT_EQ(history::read_stage(Json::parse(R"({"text":"x"})")).error().full(), "missing field `label`");
}

TEST(HistoryCommands, GetHistoryIsNewestFirstAndClearHistoryAnswersTheWholeError) {
  Fixture f;
  write_lines(f.file(), 2);
  commands::Table table;
  history::register_commands(table);
  // Runs a command the way a page would and waits for its answer, which is a variant: index 0
  // holds the JSON reply and index 2 the error text.
  auto call = [&](const char* name) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, "main", Json::object(), {}, reply};
    EXPECT_TRUE(f.app.run_on_main([&] { table.handle(f.app, std::move(inv)); }));
    return reply->wait();
  };
  auto got = call("get_history");
  ASSERT_EQ(got.index(), 0u);
  ASSERT_EQ(std::get<0>(got).size(), 2u);
  EXPECT_EQ(std::get<0>(got)[0]["id"], 2);

  fs::rename(f.file(), f.data / "moved.jsonl");
  fs::create_directories(f.file() / "x");
  auto cleared = call("clear_history");
  ASSERT_EQ(cleared.index(), 2u);
  // The page gets the full chain, path and system reason included. "Is a directory" is the text
  // Linux gives for unlink on a directory.
  EXPECT_EQ(std::get<2>(cleared), "couldn't remove " + f.file().string() + ": Is a directory");
}

}  // namespace
