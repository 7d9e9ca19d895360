/*
 * Pins down how the settings record is parsed, written, migrated and kept when it can't be read,
 * along with the custom-word text and the voice commands stored inside it. Parsing tests compare
 * whole JSON texts or whole error texts, so key order and wording both count. Storage tests work
 * on a FakeApp: given a data directory, it uses real files in a TempDir; with FakeStores
 * installed, writes are counted or made to fail. Tests that need a program start call start, which
 * puts the fake desktop facilities in place before the set-up step runs. A second FakeApp on the
 * same directory plays the next start, sharing nothing but the files with the first.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/commands.hpp"
#include "core/hint.hpp"
#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/autostart/fake/fake_autostart.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "platform/store/fake/fake_store.hpp"
#include "platform/store/file_store.hpp"
#include "stores_support.hpp"

namespace {

using mivona::Json;
using platform::fake::FakeApp;
using settings::Settings;
using stores_test::TempDir;
namespace fs = std::filesystem;

// Fills in just the first of the four paths. The tests then look for settings.json directly inside
// that directory.
FakeApp app_in(const fs::path& dir) { return FakeApp(platform::Paths{dir, {}, {}, {}}); }

// What a store file holding `value` under "settings" reads as: the record or the exact error.
std::string read_stored(const std::string& value) {
  // The value is pasted in as text, not built as Json, because a Json object can't hold the same
  // key twice and the duplicate-field cases would be lost before they reached the parser.
  auto parsed = platform::store::parse_store("{\"settings\": " + value + "}");
  if (!parsed) return "store: " + parsed.error().full();
  // A store file can parse as a whole while one of its values doesn't; that value's error is then
  // listed in `unreadable` under its key. The lookup comes before `object` is used, so the caller
  // gets the value's own error.
  if (auto bad = parsed->unreadable.find("settings"); bad != parsed->unreadable.end()) return bad->second.full();
  auto s = settings::read_settings(parsed->object["settings"]);
  if (!s) return s.error().full();
  // Writing the record back as JSON makes success and failure both plain strings, so one
  // `expected` column in a case table can hold either.
  return Json(*s).dump();
}

// Runs the program's set-up step with the settings module wired in, the desktop holding the
// `taken` accelerators for another feature.
mivona::Status start(FakeApp& app, std::vector<std::string> taken = {}) {
  std::vector<platform::shortcuts::DesktopBinding> bindings;
  // The parse result is used unchecked, so each entry in `taken` has to be a valid accelerator
  // such as "Alt+Space".
  for (auto& t : taken) bindings.push_back({*platform::shortcuts::parse(t), "test"});
  platform::Facilities& f = app.facilities();
  // The facilities go in before the set-up runs, since the first run picks its shortcuts by
  // looking at which bindings the desktop already holds.
  f.install<platform::shortcuts::GlobalShortcuts>(std::make_shared<platform::shortcuts::fake::FakeShortcuts>());
  f.install<platform::shortcuts::DesktopBindings>(std::make_shared<platform::shortcuts::fake::FakeDesktopBindings>(bindings));
  f.install<platform::autostart::Autostart>(std::make_shared<platform::autostart::fake::FakeAutostart>());
  setup::install(app);
  // value() unwraps the result of the trip to the main thread; what remains is the Status of
  // setup_app itself, which the caller asserts on.
  auto started = app.run_on_main([&app] { return setup::setup_app(app); }).value();
  // These tests don't watch the text-field hint; its thread calls into the app, so it ends
  // here, as at the program's exit, rather than racing the app object's end.
  hint::end(app);
  return started;
}

// Builds the expected text from the defaults plus one change, so a case names just the fields that
// differ. The literal text of the defaults is pinned separately in the next test.
std::string with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return Json(s).dump();
}

// Compares text, not Json values, so a moved key fails as surely as a missing one. An absent
// voice-command list is written as null, not left out, and `migrated` starts at 0, the count from
// which settings::migrate does its work.
TEST(SettingsRecord, DefaultsAreWrittenWithAllNineteenKeysInDeclaredOrder) {
  EXPECT_EQ(Json(Settings{}).dump(),
            R"({"shortcut":"Alt+Space","transcribeShortcut":"","insertion":"floating","restoreClipboard":true,)"
            R"("keepInputMethod":true,"sounds":true,"dictationHint":true,"launchAtLogin":true,"voiceCommands":null,)"
            R"("customWords":"","cleanup":"auto","cleanupContext":true,"refine":{},"updateChannel":"stable",)"
            R"("meetingDetection":"ask","appearance":"auto","shareUsage":true,"onboarded":false,"migrated":0})");
}

// Missing keys take their defaults and unknown keys are ignored, so `{"sounds": false,
// "fromANewerVersion": [1, 2]}` reads the same as `{"sounds": false}`. A known key with a bad
// value is different: it fails the whole record with that value's error. Variant names are matched
// by exact case, which is why "Dark" is refused where "dark" reads.
TEST(SettingsRecord, StoredRecordsReadAsTheRecordOrTheExactError) {
  struct Case {
    const char* stored;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", with([](Settings&) {})},
      {R"({"sounds": false})", with([](Settings& s) { s.sounds = false; })},
      {R"({"sounds": false, "fromANewerVersion": [1, 2]})", with([](Settings& s) { s.sounds = false; })},
      {R"({"voiceCommands": null})", with([](Settings&) {})},
      {R"({"voiceCommands": []})", with([](Settings& s) { s.voice_commands.emplace(); })},
      {R"({"refine": {"pauses": false, "fit": true}, "insertion": "inPlace", "appearance": "dark",
           "meetingDetection": "off", "cleanup": "off", "updateChannel": "beta", "migrated": 4294967295})",
       with([](Settings& s) {
         s.refine = {{"pauses", false}, {"fit", true}};
         s.insertion = settings::Insertion::InPlace;
         s.appearance = settings::Appearance::Dark;
         s.meeting_detection = settings::MeetingDetection::Off;
         s.cleanup = settings::CleanupMode::Off;
         s.update_channel = settings::UpdateChannel::Beta;
         // The largest value a u32 holds, 2^32 - 1. The failing cases step just outside the range
         // on both sides, with 4294967296 and -1.
         s.migrated = 4294967295u;
       })},
      {R"({"insertion": "sideways"})", "unknown variant `sideways`, expected one of `inPlace`, `typing`, `floating`"},
      {R"({"appearance": "Dark"})", "unknown variant `Dark`, expected one of `auto`, `light`, `dark`"},
      {R"({"migrated": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"migrated": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"migrated": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"refine": {"pauses": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"refine": []})", "invalid type: sequence, expected a map"},
      {R"({"shortcut": "Alt+A", "shortcut": "Alt+B"})", "duplicate field `shortcut`"},
      {R"({"voiceCommands": [{"say": "x", "say": "y", "enabled": true, "does": "submit"}]})",
       "duplicate field `say`"},
      {R"({"shortcut": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"sounds": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"voiceCommands": "none"})", "invalid type: string \"none\", expected a sequence"},
      {R"({"voiceCommands": [{"say": "x", "enabled": true, "does": "listItem"}]})", "missing field `style`"},
      {R"({"voiceCommands": [{"say": "x", "enabled": true}]})", "missing field `does`"},
      {R"([])", "invalid type: sequence, expected struct Settings"},
  };
  for (const auto& c : cases) {
    // The stored text is streamed into the message because the cases share one assertion and a
    // failure would otherwise not tell which row broke.
    EXPECT_EQ(read_stored(c.stored), c.expected) << c.stored;
  }
}

// Every unreadable record loads as the defaults, and the next write keeps the old file.
TEST(SettingsStore, UnreadableRecordLoadsAsDefaultsAndIsKeptAsideBeforeTheNextWrite) {
  // Each record has one bad part next to a perfectly good customWords. Reading is all or nothing,
  // so the good words are dropped from the loaded settings too, and the kept file is the one place
  // they survive.
  const char* unreadable[] = {
      R"({"insertion": "sideways", "customWords": "Quarvik, McAllister"})",
      R"({"migrated": -1, "customWords": "Quarvik"})",
      R"({"refine": {"pauses": "no"}, "customWords": "Quarvik"})",
      R"({"shortcut": "Alt+A", "shortcut": "Alt+B", "customWords": "Quarvik"})",
      R"({"voiceCommands": [{"say": "x", "enabled": true}], "customWords": "Quarvik"})",
  };
  for (const char* value : unreadable) {
    TempDir dir;
    std::string original = std::string("{\"settings\": ") + value + "}\n";
    stores_test::write_file(dir.path() / "settings.json", original);
    FakeApp app = app_in(dir.path());
    // Capturing starts before the first settings call, so the warning is caught whichever of the
    // calls below logs it.
    stores_test::LogCapture logs({"settings"});

    // The record counts as existing although it can't be read. That differs from a file that isn't
    // JSON at all, where exist answers false and the start is treated as a first run.
    EXPECT_TRUE(settings::exist(app)) << value;
    EXPECT_EQ(settings::load(app), Settings{}) << value;
    EXPECT_EQ(stores_test::read_file(dir.path() / "settings.json"), original) << "reading changed the file";
    EXPECT_TRUE(stores_test::files_starting(dir.path(), "settings.json.unreadable-").empty());

    // This is the first write. The record loads as defaults with count 0, so migrate has a change
    // to store, and the store sets the unreadable file aside before putting the new one in its
    // place.
    ASSERT_TRUE(settings::migrate(app)) << value;
    auto kept = stores_test::files_starting(dir.path(), "settings.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u) << value;
    // Compared with the full original text, its trailing line feed included: the kept file is a
    // copy of what was there, not a rewritten form of it.
    EXPECT_EQ(stores_test::read_file(kept[0]), original);
    EXPECT_EQ(settings::load(app).migrated, 1u);
    bool warned = false;
    // rfind with position 0 tests for a prefix. The text after the parenthesis is the read error,
    // which differs from case to case, so the match stops there.
    for (const auto& l : logs.lines()) warned |= l.rfind("warning the stored settings couldn't be read (", 0) == 0;
    EXPECT_TRUE(warned) << value;

    // Once replaced, later writes keep nothing more.
    ASSERT_TRUE(settings::update(app, [](Settings& s) { s.sounds = false; }));
    // The file now holds a readable record, so this update has nothing to set aside and the count
    // stays at 1.
    EXPECT_EQ(stores_test::files_starting(dir.path(), "settings.json.unreadable-").size(), 1u);
  }
}

// The file breaks off in the middle of a value, so no key can be recovered from it and exist
// answers false. The start then takes the first-run path and writes fresh settings, which is the
// write that must not destroy the old text.
TEST(SettingsStore, StoreFileThatIsNotJsonIsKeptBeforeTheFirstRunOverwritesIt) {
  TempDir dir;
  stores_test::write_file(dir.path() / "settings.json", "{\"settings\": {\"sounds\": fal");
  FakeApp app = app_in(dir.path());
  EXPECT_FALSE(settings::exist(app));
  EXPECT_EQ(settings::load(app), Settings{});
  ASSERT_TRUE(start(app));
  auto kept = stores_test::files_starting(dir.path(), "settings.json.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(stores_test::read_file(kept[0]), "{\"settings\": {\"sounds\": fal");
  // The defaults leave this shortcut empty, so finding it filled shows that the start really did
  // store new settings over the broken file.
  EXPECT_EQ(settings::load(app).transcribe_shortcut, "Alt+Shift+T");
}

// The main window learns once where the settings it couldn't read went: get_setup carries
// the kept file's path the first time only, and the next start has nothing to tell.
TEST(SettingsStore, UnreadableSettingsAreToldOnceWithWhereTheyWereKept) {
  // `told` stands for two things that go together: one file was set aside during the start, and
  // the first get_setup answer names it.
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool told;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"readable record", R"({"settings": {"sounds": false, "customWords": "Quarvik"}})", false},
      {"record that doesn't read", R"({"settings": {"insertion": "sideways", "customWords": "Quarvik"}})", true},
      {"file that is not JSON", R"({"settings": {"sounds": fal)", true},
  };
  // Sends the command through the table as the main window would. The wait for the reply happens
  // after run_on_main has returned, so it doesn't hold up the main thread if the answer comes
  // later. Alternative 0 of the reply is the answer; for the other one the lambda returns a null
  // Json, which the is_object check below catches.
  auto get_setup = [](FakeApp& app) {
    commands::Table table;
    setup::register_commands(table);
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{"get_setup", "main", Json::object(), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    auto answer = reply->wait();
    return answer.index() == 0 ? std::get<0>(answer) : Json();
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without a file the directory stays empty, which gives a plain first run: settings are
    // written, but nothing is set aside.
    if (c.file) stores_test::write_file(dir.path() / "settings.json", *c.file);
    FakeApp app = app_in(dir.path());
    ASSERT_TRUE(start(app)) << c.what;
    auto kept = stores_test::files_starting(dir.path(), "settings.json.unreadable-");
    ASSERT_EQ(kept.size(), c.told ? 1u : 0u) << c.what;

    Json first = get_setup(app);
    ASSERT_TRUE(first.is_object()) << c.what;
    if (c.told) {
      EXPECT_EQ(first.value("settingsKeptAt", ""), kept[0].string()) << c.what;
    } else {
      EXPECT_FALSE(first.contains("settingsKeptAt")) << c.what;
    }
    EXPECT_FALSE(get_setup(app).contains("settingsKeptAt")) << c.what << ": told twice";

    // A new app object remembers nothing of the first answer. It stays quiet because the first
    // start left a readable record behind, so this one has nothing to set aside.
    FakeApp next = app_in(dir.path());
    ASSERT_TRUE(start(next)) << c.what;
    EXPECT_FALSE(get_setup(next).contains("settingsKeptAt")) << c.what << ": told again at the next start";
  }
}

// The data directory sits two levels below the TempDir and neither level exists yet, so the first
// write has to create it. That is what makes the 0700 check on the directory meaningful.
TEST(SettingsStore, FirstRunStoresDefaultsWithTheFirstFreeShortcutsAndTheMigrationCount) {
  TempDir dir;
  fs::path data = dir.path() / "share" / "io.mivona.desktop";
  FakeApp app = app_in(data);
  stores_test::LogCapture logs({"", "settings"});

  EXPECT_FALSE(settings::exist(app));
  // Alt+Space opens the window menu on this desktop; Control+Alt+T opens a terminal.
  ASSERT_TRUE(start(app, {"Alt+Space", "Control+Alt+T"}));

  // Alt+Space is taken, so dictation moves on to Alt+Shift+Space. Fresh defaults carry count 0 and
  // the migration runs within the same start, so the stored count is already 1.
  Settings expected;
  expected.shortcut = "Alt+Shift+Space";
  expected.transcribe_shortcut = "Alt+Shift+T";
  expected.migrated = 1;
  EXPECT_EQ(settings::load(app), expected);
  auto file = mivona::parse_json_strict(stores_test::read_file(data / "settings.json"));
  ASSERT_TRUE(file);
  // The whole file is compared, so any extra key beside "settings" would fail here as well.
  EXPECT_EQ(*file, Json({{"settings", Json(expected)}}));
  // The file is readable and writable by its owner alone, and the directory below can be entered
  // by its owner alone.
  EXPECT_EQ(stores_test::mode_of(data / "settings.json"), 0600u);
  EXPECT_EQ(stores_test::mode_of(data), 0700u);
  EXPECT_TRUE(logs.has("info new install; dictation shortcut Alt+Shift+Space"));
  EXPECT_TRUE(logs.has("info settings migrated from 0 to 1"));
  EXPECT_TRUE(logs.has("info transcribe shortcut Alt+Shift+T"));

  // The next start finds the record and changes nothing, whatever is free by then.
  FakeApp next = app_in(data);
  // Nothing is taken this time, so Alt+Space would be free. The stored Alt+Shift+Space must still
  // stand: shortcuts are chosen when there is no record, not again at each start.
  ASSERT_TRUE(start(next));
  EXPECT_EQ(settings::load(next), expected);
}

// The count decides, not the value. InPlace at count 0 becomes Floating, while InPlace at count 1
// was chosen after the move and is left alone. Count 7 stays 7, so a higher count is never lowered
// to 1, and a record that needs no migration costs no write.
TEST(SettingsStore, MigrationMovesInPlaceToFloatingOnceAndOnlyFromCountZero) {
  struct Case {
    uint32_t migrated;
    settings::Insertion insertion;
    settings::Insertion after;
    uint32_t migrated_after;
    size_t writes;
  };
  using I = settings::Insertion;
  const Case cases[] = {
      {0, I::InPlace, I::Floating, 1, 1},
      {0, I::Typing, I::Typing, 1, 1},
      {0, I::Floating, I::Floating, 1, 1},
      {1, I::InPlace, I::InPlace, 1, 0},
      {7, I::InPlace, I::InPlace, 7, 0},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto stores = std::make_shared<platform::store::fake::FakeStores>();
    // Replaces the store facility before any settings call. This app has no data directory, so the
    // settings live in the fake store alone, where writes can be counted.
    app.facilities().install<platform::store::Stores>(stores);
    Settings stored;
    stored.migrated = c.migrated;
    stored.insertion = c.insertion;
    stored.custom_words = "Quarvik";
    // The expected counts leave this put out: a record with count 1 is seeded here and still
    // expects 0 writes afterwards.
    stores->store("settings.json")->put("settings", Json(stored));

    ASSERT_TRUE(settings::migrate(app));
    Settings after = settings::load(app);
    EXPECT_EQ(after.insertion, c.after) << c.migrated;
    EXPECT_EQ(after.migrated, c.migrated_after);
    // The migration has to carry over fields it doesn't touch, not just store defaults with a new
    // count.
    EXPECT_EQ(after.custom_words, "Quarvik");
    EXPECT_EQ(stores->store("settings.json")->writes(), c.writes) << c.migrated;
  }
}

TEST(SettingsStore, FailedWriteLeavesTheOldRecordInForce) {
  FakeApp app;
  auto stores = std::make_shared<platform::store::fake::FakeStores>();
  app.facilities().install<platform::store::Stores>(stores);
  // The first save has to succeed before writes are made to fail, so that there is an old record
  // to fall back on.
  ASSERT_TRUE(settings::save(app, Settings{}));
  stores->store("settings.json")->fail_writes("disk full");

  auto r = settings::update(app, [](Settings& s) { s.sounds = false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "disk full");
  // `sounds` is true by default and the failed update set it to false. Reading true shows that the
  // change was dropped from memory too, so the running program and the store don't drift apart.
  EXPECT_TRUE(settings::load(app).sounds);
}

TEST(SettingsStore, FileStoreKeepsTheOldValueWhenTheFileCannotBeReplaced) {
  TempDir dir;
  FakeApp app = app_in(dir.path());
  Settings first;
  first.custom_words = "Quarvik";
  ASSERT_TRUE(settings::save(app, first));
  // Something that cannot be renamed over: a non-empty directory in the file's place.
  fs::remove(dir.path() / "settings.json");
  fs::create_directories(dir.path() / "settings.json" / "blocker");

  auto r = settings::update(app, [](Settings& s) { s.custom_words = "lost"; });
  ASSERT_FALSE(r);
  // Just the start of the message is matched, since the rest may depend on the temporary path and
  // on the system's wording.
  EXPECT_NE(r.error().full().find("writing "), std::string::npos) << r.error().full();
  // The settings file is gone by now, with a directory in its place, so this word can come only
  // from what the store holds in memory. It must still be the last value that was saved.
  EXPECT_EQ(settings::load(app).custom_words, "Quarvik");
  // The new text goes to a temporary file that is then renamed over the old one. When the rename
  // fails, that file has to be removed again.
  EXPECT_TRUE(stores_test::files_starting(dir.path(), ".settings.json.").empty()) << "temporary file left behind";
}

TEST(SettingsStore, NoStoreFileOrNoDataDirectoryGivesDefaults) {
  TempDir dir;
  FakeApp app = app_in(dir.path());
  EXPECT_FALSE(settings::exist(app));
  EXPECT_EQ(settings::load(app), Settings{});

  FakeApp nowhere;  // no data directory known: nothing is read or written anywhere
  EXPECT_FALSE(settings::exist(nowhere));
  EXPECT_EQ(settings::load(nowhere), Settings{});
  // The save has to report failure. A success here would let a caller believe the settings will be
  // there at the next start.
  EXPECT_FALSE(settings::save(nowhere, Settings{}));
}

// Two threads add 40 words each to the same field. An update has to read, change and write as one
// step: if both threads read the same list, the later write would wipe out the word the other had
// just added.
TEST(SettingsStore, ConcurrentUpdatesLoseNoChange) {
  TempDir dir;
  FakeApp app = app_in(dir.path());
  constexpr int kEach = 40;
  auto writer = [&app](char tag) {
    for (int i = 0; i < kEach; ++i) {
      auto r = settings::update(app, [&](Settings& s) {
        // The tag keeps the words of the two threads apart, a0 to a39 and b0 to b39. That matters
        // because append_custom_words skips terms already listed, and equal words would lower the
        // count without any update being lost.
        s.custom_words = settings::append_custom_words(s.custom_words, {fmt::format("{}{}", tag, i)});
      });
      // A failed ASSERT returns from the lambda, so it ends this writer alone; the other thread
      // goes on and both can still be joined.
      ASSERT_TRUE(r);
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  // 2 x 40 = 80 words, one for each successful update.
  EXPECT_EQ(settings::custom_word_list(settings::load(app).custom_words).size(), 2u * kEach);
  // And the file says the same after a restart.
  FakeApp next = app_in(dir.path());
  EXPECT_EQ(settings::custom_word_list(settings::load(next).custom_words).size(), 2u * kEach);
}

// Commas and line feeds split the text, then each piece is trimmed and blank pieces are dropped.
// For " , \t,\r\n," that gives five pieces holding nothing but spaces, a tab, a carriage return or
// no text, hence an empty list. The carriage return isn't a separator; it goes because it is
// trimmed as white space.
TEST(CustomWords, ListSplitsAtCommasAndLineFeedsAndTrimsUnicodeSpaces) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"Mivona,\n\n, Parakeet , ONNX ,", {"Mivona", "Parakeet", "ONNX"}},
      {"", {}},
      {"a,a", {"a", "a"}},  // order and duplicates kept
      {" , \t,\r\n,", {}},  // blank entries
      {"\u00a0Mivona\u3000,\u2003Parakeet\u202f", {"Mivona", "Parakeet"}},
      {"\vKubernetes\u0085\n\u2028ONNX\u205f", {"Kubernetes", "ONNX"}},
      {"New York, São\u00a0Paulo", {"New York", "São\u00a0Paulo"}},  // spaces inside stay
      {"\u200bZero\u200b", {"\u200bZero\u200b"}},  // a zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(settings::custom_word_list(c.text), c.list) << c.text;
}

// The stored text is split and joined again with ", " even when nothing is added, so line feeds
// turn into commas and blank entries go. Terms are checked against those learned in the same call
// as well: of "Quarvik" and "quarvik" the first spelling stays. "Ä" and "ä" don't fold, so both
// forms of "Ärger" are listed.
TEST(CustomWords, AppendingSkipsTermsListedInAnyAsciiCaseAndRejoinsWithCommas) {
  struct Case {
    const char* stored;
    std::vector<std::string> learned;
    const char* expected;
  };
  const Case cases[] = {
      {"Foo\nBar", {"Baz"}, "Foo, Bar, Baz"},
      {"foo, Bar", {"FOO", "bar", "Qux"}, "foo, Bar, Qux"},
      {"", {"Quarvik", "quarvik"}, "Quarvik"},
      {" , x ,,\n\n y \t", {}, "x, y"},
      {"Ärger", {"ärger"}, "Ärger, ärger"},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::append_custom_words(c.stored, c.learned), c.expected) << c.stored;
  }
}

// Keys are written as id, say, enabled, does, then the text or style that belongs to the action,
// whatever order they were read in. A `submit` command therefore loses a stray `text` or `style`,
// and a null id is treated as no id and left out.
TEST(VoiceCommands, RoundTripKeepsKeyOrderAndDropsNullIdAndStrayKeys) {
  struct Case {
    const char* read;
    const char* written;
  };
  const Case cases[] = {
      {R"({"id":"bullet-point","say":"bullet point","enabled":true,"does":"listItem","style":"bullet"})",
       R"({"id":"bullet-point","say":"bullet point","enabled":true,"does":"listItem","style":"bullet"})"},
      {R"({"say":"sign off","enabled":false,"does":"insert","text":"Best, Ana"})",
       R"({"say":"sign off","enabled":false,"does":"insert","text":"Best, Ana"})"},
      {R"({"id":null,"say":"send it","enabled":true,"does":"submit"})",
       R"({"say":"send it","enabled":true,"does":"submit"})"},
      {R"({"does":"scratchThat","enabled":true,"say":"scratch that","id":"scratch-that"})",
       R"({"id":"scratch-that","say":"scratch that","enabled":true,"does":"scratchThat"})"},
      {R"({"say":"x","enabled":true,"does":"insert","text":"t","colour":"red"})",
       R"({"say":"x","enabled":true,"does":"insert","text":"t"})"},
      {R"({"say":"x","enabled":true,"does":"submit","text":"t","style":"bullet"})",
       R"({"say":"x","enabled":true,"does":"submit"})"},
      {R"({"say":"next","enabled":true,"does":"listItem","style":"numbered"})",
       R"({"say":"next","enabled":true,"does":"listItem","style":"numbered"})"},
  };
  for (const auto& c : cases) {
    auto cmd = settings::parse_voice_command(c.read);
    ASSERT_TRUE(cmd) << c.read << ": " << cmd.error().full();
    EXPECT_EQ(Json(*cmd).dump(), c.written);
    // Reads the written form back, to show that dropping and reordering keys loses nothing the
    // record itself holds.
    auto again = settings::parse_voice_command(Json(*cmd).dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *cmd);
  }
}

// Which further field is required depends on `does`: `insert` needs `text`, `listItem` needs
// `style`, `submit` neither. The parser is given text rather than Json so that it can see
// duplicate keys.
TEST(VoiceCommands, BadCommandsFailWithTheExactText) {
  struct Case {
    const char* read;
    const char* error;
  };
  const Case cases[] = {
      {R"({"enabled":true,"does":"submit"})", "missing field `say`"},
      {R"({"say":"x","does":"submit"})", "missing field `enabled`"},
      {R"({"say":"x","enabled":true})", "missing field `does`"},
      {R"({"say":"x","enabled":true,"does":"insert"})", "missing field `text`"},
      {R"({"say":"x","enabled":true,"does":"listItem"})", "missing field `style`"},
      {R"({"say":"x","enabled":true,"does":"listItem","style":"roman"})",
       "unknown variant `roman`, expected one of `bullet`, `numbered`"},
      {R"({"say":"x","enabled":true,"does":"dance"})",
       "unknown variant `dance`, expected one of `insert`, `scratchThat`, `listItem`, `submit`"},
      {R"({"say":"x","say":"y","enabled":true,"does":"submit"})", "duplicate field `say`"},
      {R"({"id":"a","id":"b","say":"x","enabled":true,"does":"submit"})", "duplicate field `id`"},
      {R"({"say":"x","enabled":true,"enabled":false,"does":"submit"})", "duplicate field `enabled`"},
      {R"({"say":"x","enabled":"yes","does":"submit"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":7,"say":"x","enabled":true,"does":"submit"})", "invalid type: integer `7`, expected a string"},
      {R"("submit")", "invalid type: string \"submit\", expected struct VoiceCommand"},
  };
  for (const auto& c : cases) {
    auto cmd = settings::parse_voice_command(c.read);
    ASSERT_FALSE(cmd) << c.read;
    EXPECT_EQ(cmd.error().full(), c.error) << c.read;
  }
}

// The optional keeps "no list" apart from "a list with nothing in it". Null and a missing key both
// read back as no list, while [] reads back as a present, empty one. Writing [] as null would make
// an emptied list look as if it had never been set.
TEST(VoiceCommands, AbsentAndEmptyListsAreWrittenDifferently) {
  Settings absent;
  Settings empty;
  empty.voice_commands.emplace();
  EXPECT_TRUE(Json(absent)["voiceCommands"].is_null());
  EXPECT_EQ(Json(empty)["voiceCommands"], Json::array());
  auto back = settings::read_settings(Json(empty));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->voice_commands.has_value());
  Json missing = Json(absent);
  missing.erase("voiceCommands");
  auto from_missing = settings::read_settings(missing);
  ASSERT_TRUE(from_missing);
  EXPECT_FALSE(from_missing->voice_commands.has_value());
}

// Log labels use the enumerator's own spelling, the JSON texts the camel-case form found in stored
// files. The JSON texts can't be changed freely: a stored variant the reader doesn't know makes
// the whole record unreadable.
TEST(SettingsEnums, LogLabelsAndJsonTexts) {
  EXPECT_EQ(settings::label(settings::MeetingDetection::Auto), "Auto");
  EXPECT_EQ(settings::label(settings::UpdateChannel::Beta), "Beta");
  EXPECT_EQ(Json(settings::Insertion::InPlace), Json("inPlace"));
  EXPECT_EQ(Json(settings::CleanupMode::Off), Json("off"));
}

}  // namespace
