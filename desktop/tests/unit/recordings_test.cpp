/*
 * Checks the recordings store from its JSON file form up to the commands the windows call, against
 * real files in a temporary data folder and fakes for the clock, launcher and app. Tests plant
 * records straight on disk, call the store or send a command through the table, then compare the
 * answer with the files, the emitted events and the launcher's log. Planting a record emits no
 * event, so a counted event comes from the call under test. Expected texts are compared byte for
 * byte, which makes key order, nulls and error wording part of what is fixed here.
 */
#include "core/recordings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/commands.hpp"
#include "core/recording_commands.hpp"
#include "core/recording_sessions.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using recordings::RecordingInfo;
using stores_test::mode_of;
using stores_test::read_file;
using stores_test::write_file;

// One test's world: a temporary data folder, an app rooted in it and the states the commands look
// up. Member order matters: `app` is built from `data.path()`, and because destruction runs
// backwards the folder outlives the app that uses it.
struct Store {
  stores_test::TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  platform::fake::Fakes fakes;
  commands::Table table;

  // Both states get the same clock, so recordings and sessions agree on the time. The commands go
  // into `table` and not into the app, which is why `call` dispatches through the table itself.
  Store() {
    fakes = platform::fake::install_fakes(app);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
    recording_commands::register_commands(table);
  }
  // Runs before any member is destroyed, so the app and its states still exist when the clock is
  // released.
  ~Store() { clock->release(); }

  fs::path root() const { return data.path() / "recordings"; }
  fs::path dir(const std::string& id) const { return root() / id; }

  // A recording directory with this "recording.json" text.
  void put(const std::string& id, const std::string& json) { write_file(dir(id) / "recording.json", json); }
  // Goes around the store: the text is what `save_info` would write, but no event is emitted and
  // the store isn't told. Listing has to find the record on disk.
  void put(const RecordingInfo& info) { put(info.id, recordings::pretty(info)); }

  // Sends one command as if `window` had asked for it, then waits on the calling thread for the
  // reply. In the answer, index 0 holds the JSON result and index 2 the error text, so tests check
  // the index before they take the value.
  platform::Responder::Answer call(const std::string& name, const std::string& window, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, window, std::move(args), {}, reply};
    // The lambda borrows `inv` and moves it into the handler, so it must have run by the time this
    // returns. The reply may come later; `reply` is shared to stay alive until then.
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
  // Keeps the order of the list, so a comparison with this also checks the sorting.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& r : recordings::list(app)) out.push_back(r.id);
    return out;
  }
};

// The base record that most tests vary. The id is the start time in decimal, a link the list tests
// depend on, and the end is 42517 ms after the start. What isn't set here stays empty: app,
// window, during, output, note and source.
RecordingInfo note_record() {
  RecordingInfo r;
  r.id = "1733900000000";
  r.kind = recordings::Kind::note;
  r.title = "Voice note";
  r.started_at = 1733900000000;
  r.ended_at = 1733900042517;
  r.tracks = {recordings::Track::you()};
  return r;
}

// Leaves the meeting bundle and the file unset, so neither key appears where this source is
// written out.
source::Source sample_source() {
  source::Source s;
  s.platform = "Debian GNU/Linux 12 (bookworm)";
  s.device = "Ana's laptop";
  s.model = "ThinkPad X1";
  s.app_version = "0.2.0";
  s.time_zone = "Europe/Berlin";
  s.transcription = {"device", "parakeet-tdt-0.6b-v3-int8"};
  return s;
}

// ---------------------------------------------------------------------------------------------
// The file form

TEST(RecordingFile, AVoiceNoteIsWrittenWithEveryKeyInOrderTwoSpacesAndNoFinalLineBreak) {
  // Unset optional fields such as `app` and `output` are written as null, while an unset `note` or
  // `source` has no key at all. The raw string ends right after the brace, so a final line break
  // in the output would fail the comparison.
  const std::string expected = R"({
  "id": "1733900000000",
  "kind": "note",
  "title": "Voice note",
  "app": null,
  "window": null,
  "during": null,
  "startedAt": 1733900000000,
  "endedAt": 1733900042517,
  "tracks": [
    {
      "id": "you",
      "label": "You",
      "source": "microphone"
    }
  ],
  "output": null
})";
  EXPECT_EQ(recordings::pretty(note_record()), expected);
}

// Fills what the plain note leaves out and empties what it has, to cover the other branch of each:
// no end gives null, no tracks give `[]`, and note and source now appear.
TEST(RecordingFile, NoteAndSourceFollowOutputAndTheCompactFormKeepsTheOrder) {
  RecordingInfo r = note_record();
  r.kind = recordings::Kind::dictation;
  r.app = "Editor – ü";
  r.ended_at.reset();
  r.tracks.clear();
  r.output = "Hi.";
  r.note = notes::SentNote{"n1", "https://mivona.io/n/1", "summary", 1733900100000};
  r.source = sample_source();
  // The source line needs the `j` delimiter because its text contains `)"` after the system's
  // name, which would end a plain raw string there. The dash and the umlaut are expected as they
  // are, not as escapes.
  const std::string expected =
            R"({"id":"1733900000000","kind":"dictation","title":"Voice note","app":"Editor – ü","window":null,)"
            R"("during":null,"startedAt":1733900000000,"endedAt":null,"tracks":[],"output":"Hi.",)"
            R"("note":{"id":"n1","url":"https://mivona.io/n/1","style":"summary","sentAt":1733900100000},)"
            R"j("source":{"platform":"Debian GNU/Linux 12 (bookworm)","device":"Ana's laptop","model":"ThinkPad X1",)j"
            R"("appVersion":"0.2.0","timeZone":"Europe/Berlin","transcription":{"by":"device","model":"parakeet-tdt-0.6b-v3-int8"}}})";
  EXPECT_EQ(recordings::to_json(r).dump(), expected);
  // Reads the indented form back, so both written forms are covered. Comparing the texts and not
  // the fields also catches a field that is read but not written again.
  auto back = recordings::read_info(Json::parse(recordings::pretty(r)));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(recordings::pretty(*back), recordings::pretty(r));
}

TEST(RecordingFile, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // Missing and unknown keys are accepted, and so is null for an optional field, `kind` included.
  // Null for a plain string such as `title` is an error, as is a number given as text. A nested
  // object that is present must be complete: a track needs its label and a note its `sentAt`.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"kind":null,"speakers":[1],"groups":{},"other":3})", ""},
      {R"({"note":null,"source":null,"endedAt":null})", ""},
      {R"({"kind":"call"})", "unknown variant `call`, expected one of `meeting`, `note`, `dictation`, `upload`"},
      {R"({"tracks":[{"id":"you","source":"microphone"}]})", "missing field `label`"},
      {R"({"tracks":[{"id":"you","label":"You","source":"speaker"}]})",
       "unknown variant `speaker`, expected one of `microphone`, `systemAudio`, `upload`"},
      {R"({"startedAt":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"note":{"id":"n","url":"u","style":"s"}})", "missing field `sentAt`"},
      {R"({"source":{"platform":null}})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = recordings::read_info(Json::parse(c.json));
    // Tests the first character, so an empty error text marks a case that must read.
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().full();
    } else {
      // Must stop here if the text was read after all, since there is no error to take from a
      // result that succeeded.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().full(), c.error) << c.json;
    }
  }
}

// Reading and writing isn't the identity here: `{}` comes back with ten keys, strings as "", the
// start as 0 and the tracks as an empty array.
TEST(RecordingFile, AnEmptyObjectReadsAsEmptyAndIsWrittenWithNullsAndWithoutNoteOrSource) {
  auto r = recordings::read_info(Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(recordings::to_json(*r).dump(),
            R"({"id":"","kind":null,"title":"","app":null,"window":null,"during":null,"startedAt":0,)"
            R"("endedAt":null,"tracks":[],"output":null})");
}

TEST(SourceRecord, ReadingAndWritingFollowTheDeclaredForm) {
  auto empty = source::read_source(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(source::to_json(*empty).dump(),
            R"({"platform":"","device":"","model":"","appVersion":"","timeZone":"","transcription":{"by":"","model":""}})");
  // Null reads the same as a missing key for the two optional fields, and a key the form doesn't
  // know is ignored.
  auto nulls = source::read_source(Json::parse(R"({"meetingBundle":null,"file":null,"extra":1})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->meeting_bundle);
  EXPECT_FALSE(nulls->file);
  // An empty string is not the same as null: `meetingBundle` stays set and is written back as "".
  // The keys come out in the declared order, with the bundle before the file, though the input has
  // them the other way round.
  auto file = source::read_source(Json::parse(R"({"file":"talk.mp3","meetingBundle":""})"));
  ASSERT_TRUE(file);
  EXPECT_EQ(source::to_json(*file).dump(),
            R"({"platform":"","device":"","model":"","appVersion":"","timeZone":"","meetingBundle":"","file":"talk.mp3",)"
            R"("transcription":{"by":"","model":""}})");
  // The required strings take neither null nor a number, also inside `transcription`.
  EXPECT_FALSE(source::read_source(Json::parse(R"({"device":null})")));
  EXPECT_FALSE(source::read_source(Json::parse(R"({"transcription":{"by":1}})")));
}

// ---------------------------------------------------------------------------------------------
// Directories, ids and modes

TEST(RecordingStore, TheFirstRecordingMakesThePrivateFolderAndSameMillisecondIdsCountOn) {
  Store s;
  // A plain file blocks a name as much as a directory does, so the count has to step over -2.
  write_file(s.root() / "1700000000000-2", "a stray file takes its name too");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Two layers to unwrap: the outer value says whether the call ran on the main thread, the
    // inner one whether the directory was made.
    auto made = s.app.run_on_main([&] { return recordings::new_dir(s.app); });
    ASSERT_TRUE(made);
    ASSERT_TRUE(*made) << made->error().full();
    // Each of the four keeps the clock's time as its start, whatever suffix its id got. The start
    // belongs to the record and can't be had by reading a suffixed id as one number.
    EXPECT_EQ((*made)->started_at, 1700000000000u);
    EXPECT_EQ((*made)->dir, s.dir((*made)->id));
    EXPECT_TRUE(fs::is_directory((*made)->dir));
    EXPECT_EQ(mode_of((*made)->dir), 0700u);
    ids.push_back((*made)->id);
  }
  // The clock stands still, so the ids differ only by suffix: the first takes the bare time, the
  // second -1, the third finds -2 taken by the stray file and goes on to -3, the fourth gets -4.
  EXPECT_EQ(ids, (std::vector<std::string>{"1700000000000", "1700000000000-1", "1700000000000-3", "1700000000000-4"}));
  EXPECT_EQ(mode_of(s.root()), 0700u);
  EXPECT_EQ(mode_of(s.data.path()), 0700u);
}

TEST(RecordingStore, NewDirectoriesMadeAtOnceFromManyThreadsNeverShareAName) {
  Store s;
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto made = recordings::new_dir(s.app);
      // A failed call leaves its element empty, which the last check looks for.
      if (made) ids[i] = made->id;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t(kThreads));
  // The size check alone would miss a single failure: seven ids and one empty string still make
  // eight distinct values.
  EXPECT_FALSE(distinct.count(""));
}

TEST(RecordingStore, MetadataIsReplacedWholeAsAPrivateFileAndReadsBack) {
  Store s;
  fs::create_directories(s.dir("1733900000000"));
  RecordingInfo r = note_record();
  // Saved twice, so the second save has to replace an existing file and not just create one.
  ASSERT_TRUE(recordings::save_info(s.dir(r.id), r));
  r.title = "Second";
  ASSERT_TRUE(recordings::save_info(s.dir(r.id), r));
  fs::path file = s.dir(r.id) / "recording.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), recordings::pretty(r));
  // Temporary files would show up here by their leading dot.
  EXPECT_EQ(stores_test::files_starting(s.dir(r.id), ".").size(), 0u) << "no temporary file is left";
  auto back = recordings::load_info(s.dir(r.id));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "Second");
}

TEST(RecordingStore, AWriteThatFailsHalfwayLeavesTheStoredRecordWhole) {
  Store s;
  RecordingInfo r = note_record();
  s.put(r);
  RecordingInfo longer = r;
  // A title of 4000 characters makes the text longer than the 1024 bytes allowed below, so the
  // write fails partway and not at the start.
  longer.title = std::string(4000, 'x');
  // The disk fills up after 1 KiB of any file written from here on.
  struct sigaction ignore {}, old {};
  // Going past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error that `save_info` can return.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  limit = before;
  // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
  // again without special rights.
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit holds for the whole process, so the result is only kept here and checked after limit
  // and signal handler are restored.
  mivona::Status saved = recordings::save_info(s.dir(r.id), longer);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(saved);
  // The old record has to be there byte for byte, which rules out writing the new text over the
  // file in place.
  EXPECT_EQ(read_file(s.dir(r.id) / "recording.json"), recordings::pretty(r));
  EXPECT_EQ(stores_test::files_starting(s.dir(r.id), ".").size(), 0u) << "the temporary file is removed";
}

TEST(RecordingIds, OnlyTheStoresOwnShapeIsAnId) {
  // The shape is a decimal number without leading zeros, optionally followed by one dash and a
  // second such number that starts at 1. So "0" is an id, while "01733900000000", a suffix of "-0"
  // or "-01" and a second suffix are not. The last entry has 21 digits, more than a 64-bit number
  // can hold.
  const std::pair<const char*, bool> cases[] = {
      {"1733900000000", true},   {"1733900000000-1", true}, {"1733900000000-12", true}, {"0", true},
      {"", false},               {"../../x", false},        {"1700000000000-../a", false}, {"/etc", false},
      {"01733900000000", false}, {"1733900000000-0", false}, {"1733900000000-01", false}, {"1733900000000-", false},
      {"-1", false},             {"1733900000000-1-2", false}, {"17339 00000000", false}, {"1733900000000/x", false},
      {".", false},              {"..", false},            {"123456789012345678901", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(recordings::valid_id(id), valid) << id;
}

// Every command that takes a recording id refuses one that could reach outside the
// recordings folder, and reads, writes or opens nothing there.
TEST(RecordingCommands, EveryCommandRefusesAnIdOutsideTheStore) {
  Store s;
  fs::create_directories(s.root());
  // What a bad id would reach: a folder beside the store, and a link inside it.
  write_file(s.data.path() / "x" / "transcript.jsonl", R"({"speaker":"you","startMs":0,"endMs":1,"text":"secret"})" "\n");
  write_file(s.data.path() / "x" / "hints.json", R"([{"startMs":0,"endMs":9,"speaking":["Eve"],"source":"x"}])");
  // The link's name has the shape of an id, so checking the text alone would let it through. It
  // has to be refused for what it is on disk.
  fs::create_directory_symlink(s.data.path() / "x", s.root() / "1700000000000");

  const Json segment = {{"startMs", 0}, {"endMs", 5}, {"text", "planted"}};
  struct Command {
    const char* name;
    const char* window;
    Json extra;
  };
  // Each command comes from a window it accepts and with its other arguments filled in, so the id
  // is what is left to refuse.
  const Command commands[] = {
      {"get_recording_transcript", "main", Json::object()},
      {"open_recording_folder", "main", Json::object()},
      {"recording_event", "engine", {{"speaker", "you"}, {"segment", segment}}},
      {"speaker_hints", "engine", {{"speaker", "you"}}},
      {"recording_voices", "engine", {{"speaker", "you"}, {"method", "m"}, {"labels", Json::array({Json::array({0, 1})})}}},
      {"name_speaker", "main", {{"speaker", 1}, {"name", "Eve"}}},
      {"separate_speaker", "main", {{"speaker", 1}}},
  };
  // The two wordings tell which check refused: a wrong shape is quoted, a well-formed name that
  // isn't a directory is not. "../x" would lead from the recordings folder to the planted one, and
  // so would the absolute path, since joining a path with an absolute one drops the left side.
  const std::pair<std::string, std::string> ids[] = {
      {"../x", "not a recording id: \"../x\""},
      {"../../x", "not a recording id: \"../../x\""},
      {"1700000000000-../../x", "not a recording id: \"1700000000000-../../x\""},
      {(s.data.path() / "x").string(), "not a recording id: \"" + (s.data.path() / "x").string() + "\""},
      {"", "not a recording id: \"\""},
      {"1700000000000", "not a recording: 1700000000000"},  // a link, not a directory
  };
  for (const auto& c : commands) {
    for (const auto& [id, refusal] : ids) {
      Json args = c.extra;
      args["id"] = id;
      auto answer = s.call(c.name, c.window, args);
      // Has to stop the test on another index, because `std::get<2>` throws if the answer isn't an
      // error.
      ASSERT_EQ(answer.index(), 2u) << c.name << " " << id;
      EXPECT_EQ(std::get<2>(answer), refusal) << c.name;
    }
  }
  // Checked once after all 42 calls, seven commands with six ids each: nothing was opened, the
  // planted transcript is unchanged, no event went out and no `events.jsonl` appeared behind the
  // link.
  EXPECT_TRUE(s.fakes.launcher->opened().empty());
  EXPECT_EQ(read_file(s.data.path() / "x" / "transcript.jsonl"),
            R"({"speaker":"you","startMs":0,"endMs":1,"text":"secret"})" "\n");
  EXPECT_TRUE(s.app.events_named("recording-utterance").empty());
  EXPECT_FALSE(fs::exists(s.data.path() / "x" / "events.jsonl"));
  EXPECT_TRUE(s.app.events_named("recordings-changed").empty());

  // The functions behind the pages refuse the same way.
  EXPECT_EQ(recordings::set_title(s.app, "../x", "t").error().full(), "not a recording id: \"../x\"");
  EXPECT_EQ(recordings::set_note(s.app, "1700000000000", {}).error().full(), "not a recording: 1700000000000");
  // Here the refusal shows as an empty transcript, not as an error. The linked folder does hold
  // one line, so an empty result means the link wasn't followed.
  EXPECT_TRUE(recordings::transcript(s.app, "1700000000000").empty());
}

TEST(RecordingCommands, OpenRecordingFolderOpensTheFolderOfAStoredRecordingAndAnswersNullForAGoneOne) {
  Store s;
  fs::create_directories(s.dir("1733900000000"));
  auto answer = s.call("open_recording_folder", "main", {{"id", "1733900000000"}});
  // The text after `<<` is evaluated only if the check fails, so `std::get<2>` doesn't throw on a
  // good answer.
  ASSERT_EQ(answer.index(), 0u) << std::get<2>(answer);
  EXPECT_EQ(s.fakes.launcher->opened(), (std::vector<std::string>{"path " + s.dir("1733900000000").string()}));

  // A well-formed id without a directory isn't an error, unlike the link in the test above: the
  // recording may have been deleted while a page still showed it.
  auto missing = s.call("open_recording_folder", "main", {{"id", "1733900000001"}});
  ASSERT_EQ(missing.index(), 0u) << std::get<2>(missing);
  EXPECT_TRUE(std::get<0>(missing).is_null());
  EXPECT_EQ(s.fakes.launcher->opened().size(), 1u) << "nothing to show for a recording that is gone";

  s.fakes.launcher->fail_with("no file manager");
  auto failed = s.call("open_recording_folder", "main", {{"id", "1733900000000"}});
  ASSERT_EQ(failed.index(), 2u);
  // The launcher's own error text isn't passed on. The user gets the path instead, to find the
  // audio without a file manager.
  EXPECT_EQ(std::get<2>(failed),
            "No file manager could show the folder. The audio is in " + s.dir("1733900000000").string());
}

// ---------------------------------------------------------------------------------------------
// List, status and updates

TEST(RecordingList, NewestFirstWithUnreadableRecordsListedAsSuchAndLeftUntouched) {
  Store s;
  EXPECT_TRUE(s.listed_ids().empty()) << "no recordings folder yet";
  RecordingInfo a = note_record();
  a.id = "1733900000000";
  a.started_at = 1733900000000;
  RecordingInfo b = a;
  b.id = "1733900005000";
  b.started_at = 1733900005000;
  RecordingInfo c = a;  // the same start as a
  c.id = "1733900000000-1";
  s.put(a);
  s.put(b);
  s.put(c);
  // Four ways to be unreadable: a key given twice, a track without its label, text that is cut
  // off, and a byte that isn't valid UTF-8.
  const std::pair<const char*, const char*> bad[] = {
      {"1733900001000", R"({"id":"1733900001000","id":"x"})"},
      {"1733900002000", R"({"tracks":[{"id":"you","source":"microphone"}]})"},
      {"1733900003000", R"({"id":"1733900003000","title":"Cut sh)"},
      {"1733900004000", "{\"title\":\"\xff\"}"},
  };
  for (const auto& [id, text] : bad) s.put(id, text);
  fs::create_directories(s.dir("1733900006000"));  // a dictation that is still running
  write_file(s.root() / "stray.txt", "not a recording");

  auto listed = recordings::list(s.app);
  std::vector<std::string> ids;
  for (const auto& r : listed) ids.push_back(r.id);
  // Three good records and four unreadable ones. The directory without a record and the stray file
  // don't count.
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 5),
            (std::vector<std::string>{"1733900005000", "1733900004000", "1733900003000", "1733900002000", "1733900001000"}));
  // Two records share one start and their order isn't fixed, so the last two are compared as a
  // set.
  EXPECT_EQ(std::set<std::string>(ids.begin() + 5, ids.end()), (std::set<std::string>{"1733900000000", "1733900000000-1"}));
  for (const auto& r : listed) {
    const bool is_bad = std::any_of(std::begin(bad), std::end(bad), [&](const auto& b) { return r.id == b.first; });
    EXPECT_EQ(r.unreadable.has_value(), is_bad) << r.id;
    if (is_bad) {
      // The start can't come from the file, so it is taken from the directory's name. That is what
      // puts an unreadable record in its place among the others.
      EXPECT_EQ(r.started_at, std::stoull(r.id)) << r.id;
    }
  }
  // Listing must not repair or rewrite what it couldn't read, so the user's bytes are still there
  // to be mended by hand.
  for (const auto& [id, text] : bad) EXPECT_EQ(read_file(s.dir(id) / "recording.json"), text) << id;
}

TEST(RecordingList, SeesTheStoresOwnWritesAndRecordingsAddedOrRemovedByHand) {
  Store s;
  RecordingInfo r = note_record();
  s.put(r);
  ASSERT_EQ(recordings::list(s.app).at(0).title, "Voice note");

  ASSERT_TRUE(recordings::set_title(s.app, r.id, "Standup"));
  EXPECT_EQ(recordings::list(s.app).at(0).title, "Standup");
  ASSERT_EQ(s.app.events_named("recordings-changed").size(), 1u);
  // The windows get the one row that changed, as the list now holds it.
  const Json changed = s.app.events_named("recordings-changed")[0].payload;
  EXPECT_EQ(changed["id"], r.id);
  EXPECT_EQ(changed["recording"], recordings::to_json(recordings::list(s.app).at(0)));

  // A pending dictation's directory shows once its record is written.
  auto made = recordings::new_dir(s.app);
  ASSERT_TRUE(made);
  // The new directory exists but holds no record yet, so the list is still the one recording.
  EXPECT_EQ(s.listed_ids(), (std::vector<std::string>{r.id}));
  RecordingInfo later = r;
  later.id = made->id;
  later.started_at = made->started_at;
  ASSERT_TRUE(recordings::save_info(made->dir, later));
  // The recording made later comes second: the fake clock gave it a start of 1700000000000, before
  // the note's 1733900000000.
  EXPECT_EQ(s.listed_ids(), (std::vector<std::string>{r.id, made->id}));

  // Removed and brought back by hand, as a file manager would.
  fs::rename(s.dir(r.id), s.data.path() / "aside");
  // Nothing tells the store about the rename, so the list has to notice by itself that the
  // directory is gone, and below that it is back.
  EXPECT_EQ(s.listed_ids(), (std::vector<std::string>{made->id}));
  fs::rename(s.data.path() / "aside", s.dir(r.id));
  EXPECT_EQ(s.listed_ids(), (std::vector<std::string>{r.id, made->id}));

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids = s.listed_ids();
  EXPECT_EQ(ids, (std::vector<std::string>{r.id, made->id})) << "listing again changes nothing";
}

// The main window reads the list a window at a time: a kind, an offset and a limit, with the
// counts it needs to know there is more, and the titles its rows' meta lines name.
TEST(RecordingList, AWindowHoldsItsStretchOfOneKindWithTheCountsAndTheTitlesItsRowsName) {
  Store s;
  // Twelve recordings a second apart, newest last: every third a meeting, the notes made
  // during the meeting before them; one that can't be read, a meeting one note was made during.
  std::vector<std::string> ids;
  // Meetings fall on 0, 3, 6 and 9, which gives 4 meetings and 8 notes. With the unreadable record
  // that makes 13.
  for (int i = 0; i < 12; ++i) {
    RecordingInfo r = note_record();
    r.started_at = 1733900000000ull + 1000ull * static_cast<uint64_t>(i);
    r.id = std::to_string(r.started_at);
    r.kind = i % 3 == 0 ? recordings::Kind::meeting : recordings::Kind::note;
    r.title = (i % 3 == 0 ? "Meeting " : "Note ") + std::to_string(i);
    // `i - i % 3` is the meeting before the note: for 7 it is 6. That id is already in `ids`,
    // because the loop adds them in order.
    if (i % 3 != 0) r.during = ids[static_cast<size_t>(i - i % 3)];
    // Replaces the meeting just set, so note 5 points to the record that can't be read.
    if (i == 5) r.during = "1733800000000";
    ids.push_back(r.id);
    s.put(r);
  }
  s.put("1733800000000", "{cut");
  struct Case {
    std::optional<recordings::Kind> kind;
    size_t offset, limit;
    std::vector<int> rows;  // by index in `ids`; -1: the unreadable one
    size_t total;
    // The meetings the rows name, by the same index. An entry without a value stands for a meeting
    // that is stored but has no title to give.
    std::map<int, std::optional<std::string>> during;
  };
  using K = recordings::Kind;
  // The fourth case in full: the notes, newest first, are 11, 10, 8, 7, 5, 4, 2, 1. Skipping four
  // and taking three gives 5, 4, 2, whose meetings are the unreadable one, 3 and 0. The unreadable
  // record has no kind, so it counts in the total of 13 but in neither the 4 meetings nor the 8
  // notes.
  const Case cases[] = {
      {std::nullopt, 0, 3, {11, 10, 9}, 13, {{9, std::string("Meeting 9")}}},
      {std::nullopt, 11, 5, {0, -1}, 13, {}},
      {K::meeting, 1, 2, {6, 3}, 4, {}},
      {K::note, 4, 3, {5, 4, 2}, 8, {{-1, std::nullopt}, {3, std::string("Meeting 3")}, {0, std::string("Meeting 0")}}},
      {K::upload, 0, 50, {}, 0, {}},
      {std::nullopt, 40, 50, {}, 13, {}},
  };
  auto id_of = [&](int i) { return i < 0 ? std::string("1733800000000") : ids[static_cast<size_t>(i)]; };
  for (const auto& c : cases) {
    auto page = recordings::list_window(s.app, {c.kind, c.offset, c.limit});
    std::vector<std::string> got, want;
    for (const auto& r : page.rows) got.push_back(r.id);
    for (int i : c.rows) want.push_back(id_of(i));
    const std::string name = fmt::format("{} from {}", c.kind ? std::string(recordings::name(*c.kind)) : "all", c.offset);
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(page.total, c.total) << name;
    // `stored` ignores the kind asked for, so it differs from `total` as soon as a kind is given.
    EXPECT_EQ(page.stored, 13u) << name;
    std::map<std::string, std::optional<std::string>> during;
    for (const auto& [i, title] : c.during) during[id_of(i)] = title;
    EXPECT_EQ(page.during, during) << name;
  }

  // Through the command, off the main thread: a window past the bound is cut to it, and a
  // window that isn't one is refused; without one, the whole list as before.
  auto windowed = s.call("get_recordings", "main", Json{{"window", {{"kind", nullptr}, {"limit", 100000}}}});
  ASSERT_EQ(windowed.index(), 0u);
  // No offset was given and all 13 rows came back, so a missing offset means the start.
  EXPECT_EQ(std::get<0>(windowed)["rows"].size(), 13u);
  EXPECT_EQ(std::get<0>(windowed)["total"], 13);
  // Refused in turn: an unknown kind, a missing limit, a negative limit and a window that isn't an
  // object. The limit is required, the offset isn't.
  for (const Json& wrong : {Json{{"window", {{"kind", "video"}, {"limit", 5}}}}, Json{{"window", {{"offset", 5}}}},
                            Json{{"window", {{"limit", -1}}}}, Json{{"window", 5}}})
    EXPECT_EQ(s.call("get_recordings", "main", wrong).index(), 2u) << wrong;
  // Without a window the answer is the bare array of recordings, not an object with `rows` and
  // counts.
  auto whole = s.call("get_recordings", "main", Json::object());
  ASSERT_EQ(whole.index(), 0u);
  EXPECT_EQ(std::get<0>(whole).size(), 13u);
}

// The main window's first stretch, asked before the list was read whole (the program just
// started): answered from the newest records alone, it holds what the whole list's stretch
// holds, in the same order and with the same counts, or the windows are told to read again.
TEST(RecordingList, TheFirstStretchBeforeAWholeReadReadsOnlyItsRecordsAndMatchesTheWholeList) {
  constexpr uint64_t kFirst = 1733900000000;
  // Sixty notes a second apart, every tenth a meeting the next one was made during; below
  // them all, a record that can't be read.
  auto year = [&](Store& s) {
    for (uint64_t i = 0; i < 60; ++i) {
      RecordingInfo r = note_record();
      r.started_at = kFirst + 1000 * i;
      r.id = std::to_string(r.started_at);
      r.kind = i % 10 == 0 ? recordings::Kind::meeting : recordings::Kind::note;
      r.title = fmt::format("Recording {}", i);
      // Points one second back, to the meeting just before: recording 11 names recording 10.
      if (i % 10 == 1) r.during = std::to_string(r.started_at - 1000);
      s.put(r);
    }
    // Older than all the others, so a short first stretch has no need to open it. Its line in the
    // log is how the test tells that everything was read.
    s.put("1733800000000", "{cut");
  };
  // Returns the text and doesn't store it, so a case can put a record under a directory whose name
  // disagrees with the id or the start inside.
  auto record = [](uint64_t started_at, const std::string& id, const std::string& title) {
    RecordingInfo r = note_record();
    r.id = id;
    r.started_at = started_at;
    r.title = title;
    return recordings::pretty(r);
  };
  const uint64_t newest = kFirst + 59000;
  struct Case {
    const char* name;
    std::function<void(Store&)> more;
    size_t offset, limit;
    std::vector<std::string> head;  // the stretch's first ids
    size_t rows, stored;
    bool own = true;  // answered from its own records (else from the whole read)
    bool mended = false;  // only the whole read can know: the windows are told to read again
  };
  // Each store starts with 61 records, sixty readable and one broken; `stored` adds what the case
  // adds. In the second case, offset 47 counts down from recording 59 to 12, then 11, whose
  // meeting 10 lies outside the two rows. In the case marked mended, the directory's name is old
  // but the start inside is the newest of all, which nobody can know without opening it.
  const Case cases[] = {
      {"newest first", [](Store&) {}, 0, 50, {std::to_string(newest), std::to_string(newest - 1000)}, 50, 61},
      {"a stretch further down, its meeting's title from outside it", [](Store&) {}, 47, 2,
       {std::to_string(kFirst + 12000), std::to_string(kFirst + 11000)}, 2, 61},
      {"names that clashed, one start for three",
       [&](Store& s) {
         // The three share one start, so the order among them is left open and the case gives no
         // first ids.
         for (const char* suffix : {"", "-1", "-2"})
           s.put(std::to_string(newest + 1000) + suffix, record(newest + 1000, std::to_string(newest + 1000) + suffix, "Clash"));
       },
       0, 5, {}, 5, 64},
      {"a record that can't be read, newest of all",
       [&](Store& s) { s.put(std::to_string(newest + 1000), "{\"title\": 5}"); }, 0, 3,
       {std::to_string(newest + 1000), std::to_string(newest)}, 3, 62},
      {"a record of the stretch that starts earlier than its name",
       [&](Store& s) { s.put(std::to_string(newest + 1000), record(kFirst - 500, std::to_string(newest + 1000), "Edited")); },
       0, 3, {std::to_string(newest), std::to_string(newest - 1000)}, 3, 62, false},
      {"an older record that starts later than its name",
       [&](Store& s) { s.put("1733700000000", record(newest + 5000, "1733700000000", "Edited")); }, 0, 3,
       {"1733700000000", std::to_string(newest)}, 3, 62, true, true},
      {"a record that names another id",
       [&](Store& s) { s.put(std::to_string(newest + 1000), record(newest + 1000, "1733600000000", "Moved")); }, 0, 2,
       {"1733600000000", std::to_string(newest)}, 2, 62, false},
      {"a running dictation's directory and a record under a name of another shape",
       [&](Store& s) {
         // The directory without a record isn't counted, so `stored` grows by one to 62. The
         // record named "imported" is placed by the start inside it, which puts it above the
         // newest note.
         fs::create_directories(s.dir(std::to_string(newest + 2000)));
         s.put("imported", record(newest + 1000, "imported", "Kept by hand"));
       },
       0, 2, {"imported", std::to_string(newest)}, 2, 62},
      {"a stretch past the end", [](Store&) {}, 100, 50, {}, 0, 61, false},
  };
  for (const auto& c : cases) {
    // A new store for each case, because the first stretch can be answered from its own records
    // only as long as the list hasn't been read whole.
    Store s;
    year(s);
    c.more(s);
    // Set up before the first answer and kept through the whole read, so a line logged by either
    // is counted.
    stores_test::LogCapture log({"recordings"});
    const recordings::ListWindow window{std::nullopt, c.offset, c.limit};
    // Has to come before `list`, which reads everything and would take away the state this test is
    // about.
    const recordings::ListPage first = recordings::list_window(s.app, window);
    auto broken_read = [&] {
      const auto lines = log.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("couldn't read") != std::string::npos && l.find("1733800000000") != std::string::npos;
      });
    };
    if (c.own) {
      EXPECT_EQ(broken_read(), 0) << c.name << ": only the stretch's records are read";
    }

    (void)recordings::list(s.app);  // the whole read
    const recordings::ListPage whole = recordings::list_window(s.app, window);
    // Also holds where the first answer already read everything: the second look must not log the
    // same broken record again.
    EXPECT_EQ(broken_read(), 1) << c.name << ": a record that can't be read is logged once";
    std::vector<std::string> ids;
    for (const auto& r : whole.rows) ids.push_back(r.id);
    EXPECT_EQ(ids.size(), c.rows) << c.name;
    // Cut to the shorter length, so a stretch with too few rows fails the comparison and doesn't
    // read past the end.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + std::min(ids.size(), c.head.size())), c.head) << c.name;
    EXPECT_EQ(whole.stored, c.stored) << c.name;
    EXPECT_EQ(whole.total, c.stored) << c.name;
    if (!whole.rows.empty() && whole.rows[0].during) {
      EXPECT_EQ(whole.during.at(*whole.rows[0].during), "Recording 10") << c.name;
    }
    // What the first answer told is the whole list's stretch; when only the whole read could
    // know better, the windows were told to read the list again once it did.
    const auto told_again = s.app.events_named("recordings-changed");
    if (c.mended) {
      EXPECT_NE(recordings::to_json(first), recordings::to_json(whole)) << c.name;
      EXPECT_EQ(told_again.size(), 1u) << c.name;
      // An event without a payload asks for a fresh read of the list, unlike the single changed
      // row that `set_title` sends. The check for empty keeps the index valid if the count above
      // already failed.
      EXPECT_TRUE(told_again.empty() || told_again[0].payload.is_null()) << c.name;
    } else {
      EXPECT_EQ(recordings::to_json(first), recordings::to_json(whole)) << c.name;
      EXPECT_TRUE(told_again.empty()) << c.name;
    }
  }
}

TEST(RecordingUpdates, TitleAndNoteReplaceOnlyTheirFieldAndAMissingRecordEmitsNothing) {
  Store s;
  RecordingInfo r = note_record();
  r.source = sample_source();
  s.put(r);
  ASSERT_TRUE(recordings::set_note(s.app, r.id, {"a", "https://mivona.io/a", "notes", 1}));
  // The second note replaces the first whole; no part of "a" may remain in the file.
  ASSERT_TRUE(recordings::set_note(s.app, r.id, {"b", "https://mivona.io/b", "summary", 2}));
  ASSERT_TRUE(recordings::set_title(s.app, r.id, "Named"));
  RecordingInfo expected = r;
  expected.title = "Named";
  expected.note = notes::SentNote{"b", "https://mivona.io/b", "summary", 2};
  // The source was stored before and isn't touched by any of the three updates, so it has to come
  // through each rewrite.
  EXPECT_EQ(read_file(s.dir(r.id) / "recording.json"), recordings::pretty(expected));
  EXPECT_EQ(s.app.events_named("recordings-changed").size(), 3u);

  // The directory is there but holds no record, so there is nothing to rename. The update fails
  // and the count of events stays at three.
  fs::create_directories(s.dir("1733900009000"));
  EXPECT_FALSE(recordings::set_title(s.app, "1733900009000", "x"));
  EXPECT_EQ(s.app.events_named("recordings-changed").size(), 3u);
}

TEST(RecordingStatusForm, IdleIsEmptyAndProgressIsTheShortestFloat) {
  Store s;
  EXPECT_EQ(recordings::to_json(recording_sessions::status(s.app)).dump(), R"({"active":[],"transcribing":{}})");
  auto& state = s.app.state<recordings::Recordings>();
  {
    std::lock_guard l(state.transcribing_mutex);
    // Widened to a double, 0.1f would print as 0.10000000149011612, so the form has to be written
    // from the float. JSON has no NaN, which is why the second entry comes out as null.
    state.transcribing["1733900000000"] = 0.1f;
    state.transcribing["1733900000001"] = std::numeric_limits<float>::quiet_NaN();
  }
  {
    auto& sessions = s.app.state<recording_sessions::Sessions>();
    // Each lock sits in its own block, so both are released before the status is built from the
    // same states.
    std::lock_guard l(sessions.sessions_mutex);
    sessions.sessions.push_back({note_record()});
  }
  Json j = recordings::to_json(recording_sessions::status(s.app));
  EXPECT_EQ(j["transcribing"].dump(), R"({"1733900000000":0.1,"1733900000001":null})");
  EXPECT_EQ(j["active"][0]["title"], "Voice note");
  ASSERT_TRUE(s.app.run_on_main([&] { recording_sessions::set_status(s.app); }));
  ASSERT_EQ(s.app.events_named("recording").size(), 1u);
  // The event carries the whole status, the same JSON a page gets when it asks.
  EXPECT_EQ(s.app.events_named("recording")[0].payload, j);
  EXPECT_EQ(recording_sessions::active(s.app, recordings::Kind::note)->id, "1733900000000");
  EXPECT_FALSE(recording_sessions::active(s.app, recordings::Kind::meeting));
}

TEST(RecordingCommands, ListStatusAndTranscriptAnswerThePages) {
  Store s;
  s.put(note_record());
  auto listed = s.call("get_recordings", "main", Json::object());
  ASSERT_EQ(listed.index(), 0u);
  EXPECT_EQ(std::get<0>(listed), Json::array({recordings::to_json(note_record())}));
  auto status = s.call("get_recording_status", "main", Json::object());
  ASSERT_EQ(status.index(), 0u);
  EXPECT_EQ(std::get<0>(status).dump(), R"({"active":[],"transcribing":{}})");
  // An id without a recording gives an empty transcript, not an error, so a page can ask without
  // first checking that the recording still exists.
  auto none = s.call("get_recording_transcript", "main", {{"id", "1733900000999"}});
  ASSERT_EQ(none.index(), 0u);
  EXPECT_EQ(std::get<0>(none), Json::array());
  // The same command with the same arguments succeeded from the main window, so the refusal
  // depends on which window asks.
  auto refused = s.call("get_recordings", "engine", Json::object());
  EXPECT_EQ(refused.index(), 2u);
}

}  // namespace
