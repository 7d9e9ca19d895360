// The page protocol as the core keeps it: the example files in desktop/protocol (which the
// pages' tests read too) are exactly what the core writes and what it reads, and every
// command the pages call is one the core has, apart from the ones listed here as not built
// yet on one side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "core/account.hpp"
#include "core/dictation.hpp"
#include "core/indicator.hpp"
#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/notes.hpp"
#include "core/permissions.hpp"
#include "core/pipeline.hpp"
#include "core/save_file.hpp"
#include "core/recordings.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/tray.hpp"
#include "core/updates.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

using mivona::Json;
namespace fs = std::filesystem;

// The example files and the pages' sources are both looked up under this root, which comes in as a
// macro at compile time.
const fs::path kSource = MIVONA_SOURCE_DIR;

// Returns the file's bytes unchanged. A file that can't be opened is recorded as a failure and
// read as empty text: a function that returns a value can't use ASSERT, so the calling test
// carries on. The save test below also uses it to read back what a command wrote.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << file;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One example file; a key given twice is an error there as in every record.
Json example(const std::string& name) {
  // A file that doesn't parse is reported with its name and the parser's error, and the caller
  // gets a default Json in its place.
  auto j = mivona::parse_json_strict(read_text(kSource / "desktop/protocol" / name));
  EXPECT_TRUE(j) << name << ": " << (j ? "" : j.error().full());
  return j ? *j : Json();
}

// A set drops the order of the keys, so comparisons made with it ask which names exist and not how
// the file arranges them.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// Checks both directions: the defaults are written as the example, and the example is read back as
// the defaults. Writing is compared as dumped text, so the form of a value counts too. The example
// is parsed and dumped again first, which means its indentation and line breaks don't matter.
TEST(Protocol, DefaultSettingsAreTheExampleKeyForKeyInOrder) {
  const Json file = example("default-settings.json");
  EXPECT_EQ(Json(settings::Settings{}).dump(), file.dump());
  auto read = settings::read_settings(file);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, settings::Settings{});
}

TEST(Protocol, EngineMessagesAreTheExamples) {
  const Json file = example("engine-messages.json");
  // The start message is built from the example's own commands, so comparing it shows where they
  // are placed in the message. That they are valid records is checked by the loop at the end.
  const Json commands = file["start"]["commands"];
  // The map's key serves three purposes: it is the example's name in the file, the expected "type"
  // of the message and the trace shown on a failure. A new message type needs a row here and an
  // example under the same name.
  const std::map<std::string, pipeline::Message> made = {
      {"start", pipeline::Message::start(7, commands, {"apple"}, {"Mivona", "Kubernetes"}, Json{{"fit", false}})},
      {"stop", pipeline::Message::stop(7, true)},
      {"context", pipeline::Message::context(7, Json{{"app", "Mail"},
                                                     {"window", "Re: rollout"},
                                                     {"before", "as you can see "},
                                                     {"after", ""},
                                                     {"vocabulary", {"Quarvik"}}})},
      {"layers", pipeline::Message::layers(7, Json{{"pauses", false}, {"live", true}})},
      {"checkpoint", pipeline::Message::checkpoint(7, 12)},
      {"cancel", pipeline::Message::cancel(7)},
      {"recordingStart", pipeline::Message::recording_start("1700000000000", {{3, "you"}, {4, "others"}}, {"Mivona"})},
      {"recordingStop", pipeline::Message::recording_stop("1700000000000")},
      {"recordingReplay", pipeline::Message::recording_replay("1700000000000", {{"you", 480000}}, {"Mivona"})},
  };
  // Comparing the names as sets catches a mismatch both ways: an example nobody builds here, and a
  // message that has no example.
  EXPECT_EQ(keys_of(file), [&] {
    std::set<std::string> names;
    for (const auto& [name, message] : made) names.insert(name);
    return names;
  }()) << "every message type has one example";
  for (const auto& [name, message] : made) {
    SCOPED_TRACE(name);
    EXPECT_EQ(message.json.dump(), file[name].dump());
    EXPECT_EQ(message.json["type"], name);
  }
  // The start message's commands are the stored voice-command records.
  for (const auto& c : commands) EXPECT_TRUE(settings::read_voice_command(c)) << c.dump();
}

TEST(Protocol, DictationEventExamplesReadAsTheirValues) {
  const Json file = example("dictation-events.json");
  // The names are fixed here because the loop below goes through the file: an example missing from
  // it would otherwise go unnoticed.
  EXPECT_EQ(keys_of(file), (std::set<std::string>{"partial", "final", "speech", "error"}));
  for (const auto& [name, e] : file.items()) {
    SCOPED_TRACE(name);
    auto event = pipeline::read_event(e);
    // Has to stop the test on failure, since the event is dereferenced below.
    ASSERT_TRUE(event) << event.error().full();
    // The reader picks the variant's alternative, and the visitor picks the checks by that type.
    // Comparing the name inside a branch therefore shows that, say, the "partial" example was read
    // as a Partial and not as something else. The last branch takes whatever the others leave, so
    // a new alternative without a `message` won't compile until it gets a branch of its own.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, pipeline::Partial>) {
            EXPECT_EQ(name, "partial");
            EXPECT_EQ(v.text, e["text"]);
            EXPECT_EQ(v.committed, e["committed"]);
            EXPECT_EQ(v.live, e["live"].template get<std::string>());
            EXPECT_EQ(v.seq, e["seq"]);
            EXPECT_EQ(v.epoch, e["epoch"]);
            EXPECT_EQ(v.submit, e["submit"]);
          } else if constexpr (std::is_same_v<V, pipeline::Final>) {
            EXPECT_EQ(name, "final");
            EXPECT_EQ(v.text, e["text"]);
            EXPECT_EQ(v.epoch, e["epoch"]);
            EXPECT_EQ(v.cleanup, e["cleanup"].template get<std::string>());
            // A failed ASSERT in here leaves the lambda and not the test, so the remaining
            // examples are still checked. These two guard the dereference and the indexing in the
            // loop below.
            ASSERT_TRUE(v.stages);
            ASSERT_EQ(v.stages->size(), e["stages"].size());
            for (size_t i = 0; i < v.stages->size(); ++i) {
              const Json& s = e["stages"][i];
              EXPECT_EQ((*v.stages)[i].label, s["label"]);
              EXPECT_EQ((*v.stages)[i].text, s["text"]);
              // For the detail it is presence that is compared, not its text: a stage has one
              // exactly when its example does.
              EXPECT_EQ((*v.stages)[i].detail.has_value(), s.contains("detail"));
            }
          } else if constexpr (std::is_same_v<V, pipeline::Speech>) {
            EXPECT_EQ(name, "speech");
            EXPECT_EQ(v.speaking, e["speaking"]);
          } else {
            EXPECT_EQ(name, "error");
            EXPECT_EQ(v.message, e["message"]);
          }
        },
        *event);
  }
}

TEST(Protocol, SetupStatusRecordsAreTheExamples) {
  using permissions::Access;
  // Builds one record from the values that differ between the examples. For `ime`, a word other
  // than "enabled" or "disabled" gives unavailable, so a misspelt one shows up as a mismatch with
  // the example and not as an error here.
  auto status = [](Access microphone, Access accessibility, const model::ModelStatus& m, std::string ime,
                   bool onboarded, bool complete) {
    setup::SetupStatus s;
    s.microphone = microphone;
    s.accessibility = accessibility;
    // The status holds the model's state as JSON already written by the model, so these examples
    // cover that writing as well, including the 0.25 of the download and the text of the error.
    s.model = m.to_json();
    s.input_method = ime == "enabled"    ? ime::ImeStatus::enabled
                     : ime == "disabled" ? ime::ImeStatus::disabled
                                         : ime::ImeStatus::unavailable;
    s.onboarded = onboarded;
    // Handed in like the other values and not worked out from them: the test covers how the record
    // is written, not when the set-up counts as complete.
    s.complete = complete;
    return setup::to_json(s);
  };
  const std::map<std::string, Json> made = {
      {"firstStart", status(Access::undetermined, Access::denied, model::ModelStatus::missing(), "unavailable", false, false)},
      {"downloading", status(Access::granted, Access::granted, model::ModelStatus::downloading(0.25), "disabled", false, false)},
      {"modelFailed", status(Access::granted, Access::granted,
                             model::ModelStatus::error("the download stopped: connection reset"), "enabled", true, false)},
      {"complete", status(Access::granted, Access::granted, model::ModelStatus::ready(), "enabled", true, true)},
  };
  const Json file = example("setup-status.json");
  // The loop below goes through the rows made here, so it can't see an example that has no row.
  // The count does: a fifth example in the file makes it 5 against 4.
  EXPECT_EQ(keys_of(file).size(), made.size());
  for (const auto& [name, json] : made) EXPECT_EQ(json.dump(), file[name].dump()) << name;
}

TEST(Protocol, DictationStatusRecordsAreTheExamples) {
  using dictation::Status;
  // Two of the five states carry a text, the finished words or the error, and the other three are
  // made without one.
  const std::map<std::string, Status> made = {
      {"idle", Status::idle()},
      {"recording", Status::recording()},
      {"transcribing", Status::transcribing()},
      {"done", Status::done("We use Mivona.")},
      {"error", Status::error("Mivona lost Accessibility access.")},
  };
  const Json file = example("dictation-status.json");
  EXPECT_EQ(keys_of(file).size(), made.size());
  for (const auto& [name, status] : made) EXPECT_EQ(status.to_json().dump(), file[name].dump()) << name;
}

TEST(Protocol, IndicatorUpdatesAreTheExamples) {
  // The hint's row fills the second value, and the error's row leaves that empty and fills the
  // third. Rows that give two values leave the third at its default, so the dumps also fix how an
  // absent value is written.
  const std::map<std::string, indicator::Update> made = {
      {"recording", {"recording", std::nullopt}},
      {"transcribing", {"transcribing", std::nullopt}},
      {"idle", {"idle", std::nullopt}},
      {"hint", {"hint", "Control+Alt+KeyD"}},
      {"error", {"error", std::nullopt, "Couldn't start recording: speech engine isn't running"}},
  };
  const Json file = example("indicator-updates.json");
  EXPECT_EQ(keys_of(file).size(), made.size());
  for (const auto& [name, update] : made) EXPECT_EQ(update.to_json().dump(), file[name].dump()) << name;
}

TEST(Protocol, UpdateStatusRecordsAreTheExamples) {
  using updates::UpdateStatus;
  using K = UpdateStatus::State;
  // The version is filled in for downloading and ready, the message for failed. The other rows
  // pass empty strings, and the comparison holds the written record to what the example shows for
  // them.
  const std::map<std::string, UpdateStatus> made = {
      {"unavailable", {K::unavailable, "", ""}},
      {"idle", {K::idle, "", ""}},
      {"checking", {K::checking, "", ""}},
      {"upToDate", {K::up_to_date, "", ""}},
      {"downloading", {K::downloading, "0.3.0", ""}},
      {"ready", {K::ready, "0.3.0", ""}},
      {"failed", {K::failed, "", "Could not fetch a valid release JSON from the remote"}},
  };
  const Json file = example("update-status.json");
  EXPECT_EQ(keys_of(file).size(), made.size());
  for (const auto& [name, status] : made) EXPECT_EQ(status.to_json().dump(), file[name].dump()) << name;
}

TEST(Protocol, NoteRecordsAndSendingStagesAreTheExamples) {
  const Json file = example("notes.json");
  // One style has a description and the other none, so the example covers both ways of writing a
  // style.
  notes::NoteOptions options{{{"summary", "Summary", "The gist in a few lines"}, {"meeting", "Meeting notes", std::nullopt}},
                             "meeting", "en"};
  EXPECT_EQ(notes::to_json(options).dump(), file["options"].dump());
  // Starts from a record as the service sends it, with `_id` and the style nested in `options`,
  // and compares what the pages get. A change in reading the service's record or in writing the
  // page's can therefore break this check.
  auto listed = notes::AccountNote::from_api(Json{{"_id", "64f1c2a9e4b0a1b2c3d4e5f6"}, {"title", "Vendor call"},
                                                  {"options", {{"style", "summary"}}}, {"createdAt", "2026-03-04T09:30:00.000Z"},
                                                  {"content", "# Vendor call\n\nAgreed on **three** points."},
                                                  {"transcript", "we agreed on three points"},
                                                  {"audio", "https://cdn.mivona.io/a.m4a"}, {"meta", {{"source", "desktop"}}}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(notes::to_json(notes::NotesPage{{*listed}, true}).dump(), file["page"].dump());

  using Stage = notes::Sending::Stage;
  // Shared by two stages: an unfinished sending names its note just as a done one does, while the
  // failed stage has a message and no note.
  const notes::SentNote sent{"64f1c2a9e4b0a1b2c3d4e5f6", "https://mivona.io/app/notes/64f1c2a9e4b0a1b2c3d4e5f6", "summary",
                             1733903800000};
  const std::map<std::string, notes::Sending> made = {
      {"preparing", {Stage::preparing}},
      {"uploading", {Stage::uploading}},
      {"processing", {Stage::processing}},
      {"done", {Stage::done, sent}},
      {"unfinished", {Stage::unfinished, sent}},
      {"failed", {Stage::failed, std::nullopt, "couldn't upload the audio (500 Internal Server Error)"}},
  };
  EXPECT_EQ(keys_of(file["sending"]).size(), made.size());
  for (const auto& [name, sending] : made) {
    // Each stage gets an application of its own, because the fake keeps the events it was sent:
    // with a shared one the second stage would find two events where exactly one is expected.
    // Going through `update` checks the event's name and payload together.
    platform::fake::FakeApp app;
    notes::update(app, "1733900000000", sending);
    ASSERT_EQ(app.events_named("note-sending").size(), 1u) << name;
    EXPECT_EQ(app.events_named("note-sending")[0].payload.dump(), file["sending"][name].dump()) << name;
  }
}

TEST(Protocol, ShortcutLabelsAreTheExamples) {
  const Json file = example("shortcut-labels.json");
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(file.empty());
  for (const auto& c : file) {
    EXPECT_EQ(tray::shortcut_label(c["accelerator"].get<std::string>()), c["label"]) << c["accelerator"];
  }
}

TEST(Protocol, RecordingsAreWrittenAndReadAsTheExamples) {
  const Json file = example("recordings.json");
  // A round trip: the record is read into its type and written again, and the text has to come out
  // the same. A field that the reader drops or the writer renames shows up as a difference.
  for (const auto& item : file["list"]) {
    auto read = recordings::read_info(item);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(recordings::to_json(*read).dump(), item.dump());
  }
  // The status is put together from the example's own parts, so the comparison covers the writing
  // of the whole, with the active recordings as a list and the transcriptions as progress by id.
  recordings::RecordingStatus status;
  for (const auto& item : file["status"]["active"]) status.active.push_back(*recordings::read_info(item));
  // The progress passes through a float. A value such as 0.25 is held exactly there and 0.1 is
  // not, which matters when choosing a number for the example.
  for (const auto& [id, progress] : file["status"]["transcribing"].items()) status.transcribing[id] = progress.get<float>();
  EXPECT_EQ(recordings::to_json(status).dump(), file["status"].dump());
  for (const auto& line : file["transcript"]) {
    auto read = recordings::read_utterance(line);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(recordings::to_json(*read).dump(), line.dump());
  }
  // The event's envelope is checked by its key names, and the utterance inside it by the same
  // round trip as a transcript line.
  EXPECT_EQ(keys_of(file["utteranceEvent"]), (std::set<std::string>{"id", "utterance", "voice"}));
  EXPECT_EQ(recordings::to_json(*recordings::read_utterance(file["utteranceEvent"]["utterance"])).dump(),
            file["utteranceEvent"]["utterance"].dump());
}

TEST(Protocol, AccountStatesAreTheExamples) {
  const account::User ann{"64f1c2a9e4b0a1b2c3d4e5f6", "ann@example.com", "Ann", "pro", false};
  // Bob lacks the two optional values that Ann has and has the last flag set, so the two users
  // cover both forms of those fields.
  const account::User bob{"64f1c2a9e4b0a1b2c3d4e5f7", "bob@example.com", std::nullopt, std::nullopt, true};
  // Being signed in and knowing the user are separate: "userUnknown" is signed in with no user.
  // "signedOut" is the type's default value.
  const std::map<std::string, account::Account> made = {
      {"signedOut", {}},
      {"signedIn", {true, ann, false}},
      {"userUnknown", {true, std::nullopt, false}},
      {"thisRunOnly", {true, bob, true}},
  };
  const Json file = example("account.json");
  EXPECT_EQ(keys_of(file).size(), made.size());
  for (const auto& [name, a] : made) EXPECT_EQ(account::to_json(a).dump(), file[name].dump()) << name;
}

// The command names the pages call: every `invoke('name'` and `call('name'` in their sources
// (framework calls, "plugin:...", aren't core commands).
std::set<std::string> page_client_names() {
  std::set<std::string> names;
  // Matches a single-quoted literal name directly after the parenthesis, with optional type
  // arguments between: `invoke<Row[]>('get_recordings'` yields get_recordings. A colon can't be
  // part of the name, which is what leaves "plugin:..." out. A name in double quotes or in a
  // variable isn't found, nor is a call whose type arguments contain parentheses or a single
  // quote.
  const std::regex call(R"((?:\binvoke|\bcall)\s*(?:<[^()']*>)?\s*\(\s*'([a-z][a-z0-9_]*)')");
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "desktop/pages/src")) {
    const auto& path = entry.path();
    std::string file = path.filename().string();
    if (!entry.is_regular_file() || (path.extension() != ".ts" && path.extension() != ".tsx")) continue;
    // Tests and their helper name commands too. Counting those as callers would hide a command
    // that no page calls.
    if (file.find(".test.") != std::string::npos || file == "testing.ts") continue;
    std::string text = read_text(path);
    // The iterator and its matches point into `text`, so the text has to be a variable that
    // outlives the loop. Group 1 is the bare name, and the set keeps a repeated one once.
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

TEST(Protocol, CoreCommandsAndPageClientsNameTheSameCommands) {
  // Called by the pages, not registered by the core yet.
  const std::set<std::string> pages_only = {
  };
  // Registered by the core, called by no page yet.
  const std::set<std::string> core_only = {};
  std::set<std::string> core;
  for (const auto& name : lib::command_table().names()) core.insert(name);
  std::set<std::string> pages = page_client_names();
  // No names at all means the search failed, for instance because the folder or the way of calling
  // changed. Stopping here reports that, instead of listing the core's commands as having no
  // caller.
  ASSERT_FALSE(pages.empty());

  // Both differences must equal their lists and not merely lie within them, so an exception can't
  // stay listed after it stops being one.
  std::set<std::string> only_pages, only_core;
  for (const auto& n : pages) if (!core.count(n)) only_pages.insert(n);
  for (const auto& n : core) if (!pages.count(n)) only_core.insert(n);
  EXPECT_EQ(only_pages, pages_only) << "a page calls a command the core doesn't have (or one listed here was built)";
  EXPECT_EQ(only_core, core_only) << "the core has a command no page calls (or one listed here gained a caller)";
}

// Answers one command of the real table on a fake desktop.
platform::Responder::Answer answer(platform::App& app, const std::string& command, Json args) {
  commands::Table table = lib::command_table();
  // Shared because the invocation is moved into the table while this function still needs the
  // responder to wait for the answer.
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  platform::Invocation inv{command, "main", std::move(args), {}, reply};
  EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
  return reply->wait();
}

TEST(Protocol, SaveTextFileExamplesAreSavedThroughTheDialogOrRefused) {
  const Json file = example("save-text-file.json");
  EXPECT_EQ(keys_of(file), (std::set<std::string>{"export", "refused"}));
  platform::fake::FakeApp app;
  auto fakes = platform::fake::install_fakes(app);
  // mkdtemp writes the folder's name over the six X's in place, so it needs a writable string of
  // its own. The fresh folder keeps runs at the same time apart.
  std::string t = (fs::temp_directory_path() / "mivona-protocol-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  // The dialog's answer is set before the command runs, since no user is there to choose. The file
  // is then looked for at this chosen path, while the example's own path is expected as the
  // dialog's suggestion.
  fakes.dialogs->answer_files(std::vector<std::string>{(dir / "chosen.srt").string()});

  EXPECT_EQ(answer(app, "save_text_file", file["export"]), platform::Responder::Answer(Json(nullptr)));
  EXPECT_EQ(read_text(dir / "chosen.srt"), file["export"]["contents"].get<std::string>());
  ASSERT_EQ(fakes.dialogs->file_requests().size(), 1u);
  const auto request = fakes.dialogs->file_requests()[0];
  EXPECT_EQ(request.default_path, file["export"]["path"].get<std::string>());
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(Json({{"name", request.filters[0].name}, {"extensions", request.filters[0].extensions}}),
            file["export"]["filters"][0]);

  auto refused = answer(app, "save_text_file", file["refused"]);
  // Index 2 is the answer's error alternative; a JSON answer, as compared above, is index 0.
  EXPECT_EQ(refused.index(), 2u);
  // Still the one request from the export: the refusal came without a dialog being opened.
  EXPECT_EQ(fakes.dialogs->file_requests().size(), 1u);
  fs::remove_all(dir);
}

TEST(Protocol, MicrophoneAccessAnswersAreTheExamples) {
  const Json file = example("microphone-access.json");
  Json made = Json::object();
  for (bool device : {true, false}) {
    platform::fake::FakeApp app;
    platform::fake::Fakes fakes;
    // Set before the fakes are installed, so that the command finds the desktop already with or
    // without a microphone.
    fakes.microphone->set_options({.has_device = device});
    platform::fake::install_fakes(app, fakes);
    // `get<0>` takes the JSON answer and throws on another kind, so a refused command can't slip
    // into the record.
    made[device ? "captureSource" : "noCaptureSource"] = std::get<0>(answer(app, "request_microphone", Json::object()));
  }
  // Compares the whole object, so an example without a case here fails as well.
  EXPECT_EQ(made, file);
}


// The list's window and the change event, answered by the real command and emitted by the
// store over the examples' records.
TEST(Protocol, RecordingsWindowAndChangeAreTheExamples) {
  const Json file = example("recordings.json");
  std::string t = (fs::temp_directory_path() / "mivona-protocol-XXXXXX").string();
  const fs::path data = ::mkdtemp(t.data());
  platform::fake::FakeApp app(platform::Paths{data, {}, {}, {}});
  // The program's start-up doesn't run in this test, so the store is handed to the application
  // here.
  app.manage(std::make_shared<recordings::Recordings>());
  // A copy of the list's records with the window's rows added. All of them go to disk, so the
  // command has to pick the window's rows out of a folder that also holds the list's records.
  Json stored = file["list"];
  for (const auto& row : file["window"]["rows"]) stored.push_back(row);
  for (const auto& item : stored) {
    auto info = recordings::read_info(item);
    ASSERT_TRUE(info) << info.error().full();
    // A recording's folder is named by its id, so records that share an id share a folder, and the
    // one saved last is a row of the window if the rows have that id.
    fs::create_directories(data / "recordings" / info->id);
    ASSERT_TRUE(recordings::save_info(data / "recordings" / info->id, *info));
  }
  EXPECT_EQ(answer(app, "get_recordings", file["windowArgs"]), platform::Responder::Answer(file["window"]));

  // Both events come from the same call, which is given just an id: what tells a removal from a
  // change isn't passed in by the caller.
  for (const char* name : {"changed", "removed"}) {
    recordings::changed(app, file[name]["id"].get<std::string>());
    ASSERT_FALSE(app.events_named("recordings-changed").empty());
    // The application is shared by both rounds and keeps earlier events, so the newest one is
    // compared.
    EXPECT_EQ(app.events_named("recordings-changed").back().payload, file[name]) << name;
  }
  fs::remove_all(data);
}

}  // namespace
