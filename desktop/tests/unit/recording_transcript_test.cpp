/*
 * Drives a recording's transcript through the commands the engine page calls and through the
 * functions that read it back. A segment sent with recording_event becomes a line of
 * "transcript.jsonl", an event for the windows and a debug entry, and the tests compare all three
 * with exact text. Other tests write the transcript or "hints.json" by hand, to pin how damaged
 * lines are read and when a hint names an utterance. Each test builds its own fixture, and the
 * hints command needs both the stored utterances and the hints in place before it is called.
 */
#include <gtest/gtest.h>

#include "core/recordings.hpp"
#include "recording_commands_fixture.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using recordings::Hint;
using recordings::Utterance;
using stores_test::mode_of;
using stores_test::read_file;
using stores_test::write_file;

// The number before the dash equals the start that the debug entries' times are counted from.
constexpr const char* kId = "1700000000000-2";

struct Transcripts : stores_test::RecordingCommands {
  Transcripts() : RecordingCommands(kId) {}

  fs::path file() const { return dir() / "transcript.jsonl"; }

  // As the engine page calls.
  platform::Responder::Answer call(const std::string& name, Json args) {
    // The two-argument call hides the base's three-argument one, so the base has to be named here;
    // an unqualified call wouldn't compile.
    return RecordingCommands::call(name, "engine", std::move(args));
  }
  std::vector<std::string> shown_ids() {
    std::vector<std::string> out;
    for (const auto& u : recordings::shown_transcript(app, kId)) out.push_back(u.id);
    return out;
  }
};

TEST(RecordingEvent, StoresWholeMillisecondsTheModelNameAndEmitsWithoutTheVector) {
  Transcripts t;
  // Fractions are cut off, not rounded: 4000.9 becomes 4000 and 5500.2 becomes 5500. The id is
  // built from the whole start, giving "others-4000".
  Json segment = {{"startMs", 4000.9}, {"endMs", 5500.2}, {"text", "Hallo ünd tschüss"}, {"voice", 2},
                  {"fingerprint", Json::array({0.1, -0.5})}};
  auto answer = t.call("recording_event", {{"id", kId}, {"speaker", "others"}, {"segment", segment}});
  // Index 0 holds the command's result and index 2 its error text. The message after an assertion
  // is evaluated only when it fails, so reading the error there doesn't throw on success.
  ASSERT_EQ(answer.index(), 0u) << std::get<2>(answer);
  // A start below zero is raised to 0, which also gives the id "you-0"; the end 12.5 becomes 12.
  Json early = {{"startMs", -3}, {"endMs", 12.5}, {"text", "first"}, {"voice", nullptr}};
  ASSERT_EQ(t.call("recording_event", {{"id", kId}, {"speaker", "you"}, {"segment", early}}).index(), 0u);

  // The bare fingerprint array is stored as an object that names its model, and the voice number
  // isn't stored at all. An utterance without a fingerprint has no such key.
  EXPECT_EQ(read_file(t.file()),
            R"({"id":"others-4000","speaker":"others","startMs":4000,"endMs":5500,"text":"Hallo ünd tschüss",)"
            R"("fingerprint":{"model":"wespeaker-voxceleb-resnet34-LM@f0c48c29","vector":[0.1,-0.5]}})" "\n"
            R"({"id":"you-0","speaker":"you","startMs":0,"endMs":12,"text":"first"})" "\n");
  EXPECT_EQ(mode_of(t.file()), 0600u);

  auto events = t.app.events_named("recording-utterance");
  ASSERT_EQ(events.size(), 2u);
  // The voice travels beside the utterance, not inside it, and the fingerprint keeps its model but
  // loses its vector.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"id":"1700000000000-2","utterance":{"id":"others-4000","speaker":"others","startMs":4000,"endMs":5500,)"
            R"("text":"Hallo ünd tschüss","fingerprint":{"model":"wespeaker-voxceleb-resnet34-LM@f0c48c29"}},"voice":2})");
  EXPECT_EQ(events[1].payload["voice"], nullptr);

  auto entries = debug::events(t.app);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Heard others, voice 2");
  EXPECT_EQ(entries[0].detail, "\u201cHallo ünd tschüss\u201d");
  EXPECT_EQ(entries[0].at, 1700000004000u) << "the recording's start plus the utterance's";
  // Taken from the whole times: 5500 - 4000.
  EXPECT_EQ(entries[0].duration_ms, 1500u);
  EXPECT_EQ(entries[1].label, "Heard you");

  auto shown = t.call("get_recording_transcript", {{"id", kId}});
  EXPECT_EQ(shown.index(), 2u) << "the main window's command isn't the engine page's";
}

TEST(RecordingEvent, TheEnginesExampleCallBecomesTheExampleEventAndHints) {
  Transcripts t;
  // The expected texts come from the protocol's own example file, so changing the shape of a call
  // or event means changing that file too.
  Json file = Json::parse(read_file(fs::path(MIVONA_SOURCE_DIR) / "desktop/protocol/recordings.json"));
  const Json& call = file["recordingEvent"];
  // The example has its own id, and recording_event doesn't make a recording's directory, so it
  // has to exist first.
  fs::create_directories(t.data.path() / "recordings" / call["id"].get<std::string>());
  auto answer = t.call("recording_event", call);
  ASSERT_EQ(answer.index(), 0u) << std::get<2>(answer);
  auto events = t.app.events_named("recording-utterance");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), file["utteranceEvent"].dump());

  write_file(t.data.path() / "recordings" / call["id"].get<std::string>() / "hints.json",
             R"([{"startMs":3900,"endMs":5600,"speaking":["Ben"],"source":"Zoom"}])");
  // Answers from the utterance stored by the recording_event call above, so the order of the two
  // calls matters.
  auto hints = t.call("speaker_hints", {{"id", call["id"]}, {"speaker", "others"}});
  ASSERT_EQ(hints.index(), 0u);
  EXPECT_EQ(std::get<0>(hints).dump(), file["speakerHints"].dump());
}

TEST(RecordingEvent, BadSegmentsAreRefusedWhole) {
  Transcripts t;
  // An empty cause means only the start of the error is checked, not the parser's own wording.
  const std::pair<Json, std::string> cases[] = {
      {{{"startMs", 0}, {"text", "x"}}, "missing field `endMs`"},
      {{{"startMs", 0}, {"endMs", 1}, {"text", "x"}, {"voice", 1.5}}, ""},
      {{{"startMs", 0}, {"endMs", 1}, {"text", "x"}, {"voice", -1}}, ""},
      {{{"startMs", 0}, {"endMs", 1}, {"text", "x"}, {"fingerprint", "no"}}, ""},
  };
  for (const auto& [segment, cause] : cases) {
    auto answer = t.call("recording_event", {{"id", kId}, {"speaker", "you"}, {"segment", segment}});
    ASSERT_EQ(answer.index(), 2u) << segment.dump();
    EXPECT_EQ(std::get<2>(answer).rfind("invalid args `segment` for command `recording_event`: ", 0), 0u) << std::get<2>(answer);
    if (!cause.empty()) {
      EXPECT_NE(std::get<2>(answer).find(cause), std::string::npos) << std::get<2>(answer);
    }
  }
  EXPECT_FALSE(fs::exists(t.file()));
}

TEST(RecordingEvent, AMissingRecordingCostsAWarningAndStillTellsTheWindows) {
  Transcripts t;
  stores_test::LogCapture log({"recordings"});
  Json segment = {{"startMs", 0}, {"endMs", 1}, {"text", "x"}};
  // A failed save is logged and doesn't fail the command, so the engine page still gets a result.
  auto answer = t.call("recording_event", {{"id", "1700000000009"}, {"speaker", "you"}, {"segment", segment}});
  EXPECT_EQ(answer.index(), 0u);
  EXPECT_FALSE(fs::exists(t.data.path() / "recordings" / "1700000000009")) << "the directory is never made";
  EXPECT_TRUE(log.has("warning couldn't save the transcript: no recording 1700000000009"));
  EXPECT_EQ(t.app.events_named("recording-utterance").size(), 1u);
}

TEST(TranscriptReading, SortedStableAndABadLineHidesOnlyItself) {
  Transcripts t;
  // Of ten lines five survive. The blank line, the broken JSON, the one without text, the one with
  // a repeated key and the one with invalid UTF-8 are each skipped. A missing or empty id is
  // rebuilt from speaker and start, and a null fingerprint counts as none.
  write_file(t.file(),
             R"({"id":"others-3000","speaker":"others","startMs":3000,"endMs":3500,"text":"c"})" "\n"
             R"({"speaker":"you","startMs":1000,"endMs":1500,"text":"a"})" "\n"
             "\n"
             "{not json\n"
             R"({"speaker":"you","startMs":2000,"endMs":2500})" "\n"
             R"({"id":"","speaker":"others","startMs":1000,"endMs":1200,"text":"b","fingerprint":null})" "\n"
             R"({"id":"x","id":"y","speaker":"you","startMs":5,"endMs":6,"text":"twice"})" "\n"
             R"({"speaker":"you","startMs":4000,"endMs":4100,"text":"d","fingerprint":{"model":"m","vector":[1,2]}})" "\n"
             "{\"speaker\":\"you\",\"startMs\":5000,\"endMs\":5100,\"text\":\"\xff\"}\n"
             R"({"speaker":"you","startMs":6000,"endMs":6100,"text":"after the bad bytes"})" "\n");
  // Two utterances start at 1000; they keep their order in the file, so "you-1000" comes before
  // "others-1000".
  EXPECT_EQ(t.shown_ids(),
            (std::vector<std::string>{"you-1000", "others-1000", "others-3000", "you-4000", "you-6000"}));
  auto shown = recordings::shown_transcript(t.app, kId);
  ASSERT_TRUE(shown[3].fingerprint);
  EXPECT_EQ(recordings::to_json(shown[3]).dump(),
            R"({"id":"you-4000","speaker":"you","startMs":4000,"endMs":4100,"text":"d","fingerprint":{"model":"m"}})");
  // The full transcript has the same order but keeps the vector that the shown JSON leaves out.
  EXPECT_EQ(recordings::transcript(t.app, kId)[3].fingerprint->vector, (std::vector<float>{1, 2}));
  EXPECT_TRUE(recordings::transcript(t.app, "1700000000001").empty());
}

TEST(SpeakingHints, HalfTheUtteranceCoveredByOneNameNamesIt) {
  auto ana = [](uint64_t from, uint64_t to) { return Hint{from, to, {"Ana"}, "Zoom"}; };
  struct Case {
    std::vector<Hint> hints;
    uint64_t start, end;
    std::optional<std::string> name;
  };
  // Only the part of a hint inside the utterance counts: in the first case 10000-10600 and
  // 10800-11500 give 600 + 700 ms, above the 1,000 needed. Two people speaking throughout name
  // nobody, while Ben's 500 ms don't take the name from Ana. The times are unsigned, so an end
  // before the start has to be caught before subtracting.
  const Case cases[] = {
      {{ana(9500, 10600), ana(10800, 11500)}, 10000, 12000, "Ana"},  // 1,300 ms of 2,000
      {{ana(9500, 10600)}, 10000, 12000, std::nullopt},              // 600 ms of 2,000
      {{ana(10000, 11000)}, 10000, 12000, "Ana"},                    // exactly half
      {{Hint{10000, 12000, {"Ana", "Ben"}, "Zoom"}}, 10000, 12000, std::nullopt},
      {{ana(10000, 12000), Hint{10000, 10500, {"Ben"}, "Zoom"}}, 10000, 12000, "Ana"},
      {{ana(0, 20000)}, 12000, 12000, std::nullopt},  // no length
      {{ana(0, 20000)}, 12000, 11000, std::nullopt},
      {{}, 0, 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recordings::hinted(c.hints, c.start, c.end), c.name) << c.start << "-" << c.end;
}

TEST(SpeakingHints, TheCommandAnswersPairsOfOneTrackAndNothingWithoutHints) {
  Transcripts t;
  write_file(t.file(),
             R"({"speaker":"others","startMs":10000,"endMs":12000,"text":"a"})" "\n"
             R"({"speaker":"you","startMs":10000,"endMs":12000,"text":"b"})" "\n"
             R"({"speaker":"others","startMs":20000,"endMs":21000,"text":"c"})" "\n");
  auto hints = t.call("speaker_hints", {{"id", kId}, {"speaker", "others"}});
  ASSERT_EQ(hints.index(), 0u);
  // No hints file is a normal state: the answer is an empty list, not an error.
  EXPECT_EQ(std::get<0>(hints), Json::array());
  write_file(t.dir() / "hints.json", R"([{"startMs":9500,"endMs":11500,"speaking":["Ana"],"source":"Zoom"}])");
  hints = t.call("speaker_hints", {{"id", kId}, {"speaker", "others"}});
  ASSERT_EQ(hints.index(), 0u);
  // The hint covers 10000-11500, 1,500 of 2,000 ms. The utterance at 20000 has no name and is left
  // out, as is the one on "you" at the same time.
  EXPECT_EQ(std::get<0>(hints).dump(), R"([[10000,"Ana"]])");
  write_file(t.dir() / "hints.json", R"([{"startMs":9500,"endMs":11500,"speaking":["Ana"],"source":"Zoom"},{"startMs":1}])");
  // Unlike the transcript, which is read line by line, the hints are one JSON array and are taken
  // whole or not at all.
  EXPECT_TRUE(recordings::load_hints(t.app, kId).empty()) << "one bad hint spoils the file";
}

// ---------------------------------------------------------------------------------------------
// Dictations kept as recordings

}  // namespace
