// Transcribing a stored recording again: the replay sent to the engine page, the page's
// progress and end reports through the command, and what becomes of the transcript set aside.
#include <gtest/gtest.h>

#include <thread>

#include "core/commands.hpp"
#include "core/pipeline.hpp"
#include "core/recording_commands.hpp"
#include "core/recording_media.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "core/settings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"
#include "wav_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using stores_test::read_file;
using stores_test::write_file;

// Runs the real command table over a temporary data directory, with the platform and the engine
// page faked, and checks answers, files on disk and published events. Stored builds that world. A
// typical test writes track and transcript files, starts a run from the "main" window, then plays
// the engine page itself by sending segments and progress from "engine". The order matters,
// because a report that arrives without a run is a case of its own. The last test reads samples
// straight from stored tracks and starts no run.
constexpr const char* kId = "1700000000000";
// Compared byte for byte, so finding it again in a file shows that the transcript was kept or
// moved whole, not written anew.
const std::string kOldTranscript = R"({"id":"others-0","speaker":"others","startMs":0,"endMs":900,"text":"old"})" "\n";

// A WAV file of our header form holding `samples` samples of silence.
std::string wav_of(uint32_t samples) {
  // Lowest byte first, as RIFF stores its numbers: 32000 is 0x7D00 and becomes 00 7D 00 00.
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // The RIFF size counts what follows it: 36 bytes of remaining header plus two bytes a sample, so
  // 1600 samples give 3236.
  std::string s = "RIFF" + le32(36 + samples * 2) + "WAVEfmt " + le32(16);
  // PCM, one channel, 16000 samples a second, 32000 bytes a second, two bytes a frame, 16 bits a
  // sample. The explicit length 4 is needed because the literals hold zero bytes, at which a plain
  // C string would end.
  s += std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
  return s + "data" + le32(samples * 2) + std::string(samples * 2, '\0');
}

// A stored meeting with its two tracks' files as given, a recordings state, the fakes and,
// unless told otherwise, an attached engine page.
struct Stored {
  // Declared before app, which takes its path while being built; members are destroyed in reverse,
  // so the directory also outlives the app.
  stores_test::TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  std::shared_ptr<platform::fake::FakeChannel> engine = std::make_shared<platform::fake::FakeChannel>();
  platform::fake::Fakes fakes;
  commands::Table table;

  explicit Stored(bool attach = true) {
    fakes = platform::fake::install_fakes(app);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
    app.manage(std::make_shared<pipeline::Pipeline>());
    // Without this the recordings state is complete but no page can take a replay, which is what
    // the "no engine page" refusal needs.
    if (attach) pipeline::attach(app, engine);
    clock->release();
    recording_commands::register_commands(table);
    write_file(dir() / "recording.json",
               R"({"id":"1700000000000","kind":"meeting","title":"Standup","startedAt":1700000000000,)"
               R"("endedAt":1700000060000,"tracks":[{"id":"you","label":"You","source":"microphone"},)"
               R"({"id":"others","label":"Others","source":"systemAudio"}]})");
  }
  // Runs before the members are destroyed, so the app and its directory still exist while a
  // recording that a test left going is stopped.
  ~Stored() { recording_sessions::stop_all(app); }

  fs::path dir() const { return data.path() / "recordings" / kId; }
  fs::path file(const char* name) const { return dir() / name; }

  // Handles the command on the fake app's main thread, then waits on the responder outside it. The
  // invocation carries the calling window's name, so tests can speak as "main" or as "engine".
  platform::Responder::Answer call(const std::string& name, const std::string& window, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, window, std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
  // The command's error, or "" when it answered null.
  std::string error_of(const std::string& name, const std::string& window, Json args) {
    auto answer = call(name, window, std::move(args));
    // Alternative 2 holds the error text. A JSON answer other than null fails the expectation but
    // still returns "".
    if (answer.index() == 2) return std::get<2>(answer);
    EXPECT_EQ(std::get<Json>(answer), Json(nullptr)) << name;
    return "";
  }
  // Fills in kId over whatever the report holds and expects the command to accept it, which goes
  // for stray and late reports too. A test of another id has to use error_of.
  void progress(Json report) {
    report["id"] = kId;
    EXPECT_EQ(error_of("transcribe_again_progress", "engine", std::move(report)), "");
  }
  // Each segment is from "others" and lasts 500 ms, so heard(1000, "half") covers 1000 to 1500.
  void heard(uint64_t start, const char* text) {
    EXPECT_EQ(error_of("recording_event", "engine",
                       {{"id", kId}, {"speaker", "others"},
                        {"segment", {{"startMs", start}, {"endMs", start + 500}, {"text", text}}}}),
              "");
  }
  // Picks out the replays by type; the "" default lets messages without a type pass by instead of
  // throwing.
  std::vector<Json> replays() const {
    std::vector<Json> out;
    for (const auto& m : engine->json_messages())
      if (m.value("type", "") == "recordingReplay") out.push_back(m);
    return out;
  }
  // The `transcribing` part of every "recording" event so far.
  std::vector<Json> transcribing() const {
    // Each entry is the whole map from recording id to progress at that moment, and an empty
    // object once nothing is being transcribed.
    std::vector<Json> out;
    for (const auto& e : app.events_named("recording")) out.push_back(e.payload["transcribing"]);
    return out;
  }
  // Joins the texts in stored order, so one comparison catches a missing, doubled or misplaced
  // utterance. The cast is there because recordings::transcript takes a non-const app.
  std::string transcript_texts() const {
    std::string out;
    for (const auto& u : recordings::transcript(const_cast<platform::fake::FakeApp&>(app), kId)) out += u.text + ";";
    return out;
  }
};

TEST(TranscribeAgain, TheReplayListsTheReadableTracksAndTheVocabularyAndProgressArrivesInOrder) {
  Stored s;
  // The "you" track's file is missing: the "others" track is replayed alone.
  write_file(s.file("others.wav"), wav_of(960000 / 100));
  write_file(s.file("transcript.jsonl"), kOldTranscript);
  write_file(s.file("voices.json"), "{}");
  // Commas and line feeds both separate words, blanks around them are trimmed and empty entries
  // dropped, which leaves the three words expected in the replay.
  ASSERT_TRUE(settings::update(s.app, [](settings::Settings& st) { st.custom_words = "Ana, Jo\n\nKubernetes ,"; }));

  EXPECT_EQ(s.error_of("transcribe_again", "main", {{"id", kId}}), "");
  ASSERT_EQ(s.replays().size(), 1u);
  EXPECT_EQ(s.replays()[0], Json::parse(R"({"type":"recordingReplay","id":"1700000000000",)"
                                        R"("tracks":[{"speaker":"others","samples":9600}],)"
                                        R"("vocabulary":["Ana","Jo","Kubernetes"]})"));
  // Checked before any segment arrives: starting the run is what sets the old transcript aside and
  // removes the voices file.
  EXPECT_EQ(read_file(s.file("transcript.previous.jsonl")), kOldTranscript);
  EXPECT_FALSE(fs::exists(s.file("transcript.jsonl")));
  EXPECT_FALSE(fs::exists(s.file("voices.json")));

  s.progress({{"progress", 0.25}, {"done", false}});
  s.heard(1000, "new words");
  // Full progress alone doesn't end a run; only "done" does.
  s.progress({{"progress", 1}, {"done", false}});
  // Drops the events so far, so the counts below belong to the final report alone.
  s.app.clear_events();
  s.progress({{"progress", 1}, {"done", true}});

  EXPECT_EQ(s.transcript_texts(), "new words;");
  EXPECT_FALSE(fs::exists(s.file("transcript.previous.jsonl")));
  EXPECT_EQ(s.app.events_named("recordings-changed").size(), 1u);
  EXPECT_EQ(s.transcribing(), std::vector<Json>({Json::object()}));
}

TEST(TranscribeAgain, StatusEventsFollowTheRunFromStartToEnd) {
  Stored s;
  write_file(s.file("you.wav"), wav_of(1600));
  ASSERT_EQ(s.error_of("transcribe_again", "main", {{"id", kId}}), "");
  s.progress({{"progress", 0.5}, {"done", false}});
  s.progress({{"progress", 1}, {"done", false}});
  s.progress({{"progress", 1}, {"done", true}});
  // Starting publishes 0.0 by itself, the next two reports publish their values, and "done" takes
  // the recording out of the map.
  EXPECT_EQ(s.transcribing(), (std::vector<Json>{{{kId, 0.0}}, {{kId, 0.5}}, {{kId, 1.0}}, Json::object()}));
}

TEST(TranscribeAgain, AFailedRunPutsTheTranscriptSetAsideBack) {
  Stored s;
  write_file(s.file("you.wav"), wav_of(1600));
  write_file(s.file("transcript.jsonl"), kOldTranscript);
  ASSERT_EQ(s.error_of("transcribe_again", "main", {{"id", kId}}), "");
  s.heard(1000, "half");
  // The error beside "done" makes this a failure: the "half" heard meanwhile is dropped and the
  // old transcript returns unchanged.
  s.progress({{"progress", 0.4}, {"done", true}, {"error", "no audio in the file"}});
  EXPECT_EQ(read_file(s.file("transcript.jsonl")), kOldTranscript);
  EXPECT_FALSE(fs::exists(s.file("transcript.previous.jsonl")));
  EXPECT_EQ(s.transcribing().back(), Json::object());
}

// An earlier run that died left its set-aside file and a partial transcript: the new run
// keeps the set-aside file as the one to restore and starts its transcript empty.
TEST(TranscribeAgain, AfterARunThatDiedTheTranscriptStartsEmptyNotFromThePartialOne) {
  // The same speaker, times and text as heard(1000, "half") sends below, so a partial transcript
  // left in place would show up as "half;half;".
  const std::string partial = R"({"id":"others-1000","speaker":"others","startMs":1000,"endMs":1500,"text":"half"})" "\n";
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the new run fails" : "the new run succeeds");
    Stored s;
    write_file(s.file("others.wav"), wav_of(1600));
    write_file(s.file("transcript.previous.jsonl"), kOldTranscript);
    write_file(s.file("transcript.jsonl"), partial);

    ASSERT_EQ(s.error_of("transcribe_again", "main", {{"id", kId}}), "");
    // Setting the partial transcript aside over this file would lose the only complete one, and a
    // failed run would then restore half a transcript.
    EXPECT_EQ(read_file(s.file("transcript.previous.jsonl")), kOldTranscript);
    EXPECT_EQ(s.transcript_texts(), "");
    s.heard(1000, "half");
    s.heard(2000, "whole");
    EXPECT_EQ(s.transcript_texts(), "half;whole;") << "no utterance comes twice";
    if (fails) {
      s.progress({{"progress", 0.5}, {"done", true}, {"error", "stopped"}});
      EXPECT_EQ(read_file(s.file("transcript.jsonl")), kOldTranscript);
    } else {
      s.progress({{"progress", 1}, {"done", true}});
      EXPECT_EQ(s.transcript_texts(), "half;whole;");
    }
    EXPECT_FALSE(fs::exists(s.file("transcript.previous.jsonl")));
  }
}

// A "done" with no run in progress (twice, or after a restart) leaves the files alone.
TEST(TranscribeAgain, AStrayDoneTouchesNoFile) {
  // Differs from the set-aside text, so either wrong move shows: a success that deletes the
  // set-aside file, or a failure that copies it over the current one.
  const std::string current = R"({"id":"you-0","speaker":"you","startMs":0,"endMs":500,"text":"now"})" "\n";
  for (const Json& report : {Json{{"progress", 1}, {"done", true}},
                             Json{{"progress", 0}, {"done", true}, {"error", "stopped"}}}) {
    SCOPED_TRACE(report.dump());
    Stored s;
    write_file(s.file("transcript.previous.jsonl"), kOldTranscript);
    write_file(s.file("transcript.jsonl"), current);
    s.progress(report);
    EXPECT_EQ(read_file(s.file("transcript.previous.jsonl")), kOldTranscript);
    EXPECT_EQ(read_file(s.file("transcript.jsonl")), current);
    EXPECT_TRUE(s.app.events_named("recordings-changed").empty());
  }

  // A second "done" after a finished run.
  Stored s;
  write_file(s.file("you.wav"), wav_of(1600));
  write_file(s.file("transcript.jsonl"), kOldTranscript);
  ASSERT_EQ(s.error_of("transcribe_again", "main", {{"id", kId}}), "");
  s.heard(0, "now");
  s.progress({{"progress", 1}, {"done", true}});
  // The first "done" already settled the run, so this late error must neither bring back the old
  // transcript nor remove the new one.
  s.progress({{"progress", 0}, {"done", true}, {"error", "late"}});
  EXPECT_EQ(s.transcript_texts(), "now;");
  EXPECT_FALSE(fs::exists(s.file("transcript.previous.jsonl")));
}

TEST(TranscribeAgain, ALateProgressReportStoresNothingButPublishes) {
  Stored s;
  s.progress({{"progress", 0.5}, {"done", false}});
  // One event still goes out, and its empty map shows that the 0.5 was not kept for a recording
  // without a run.
  EXPECT_EQ(s.transcribing(), std::vector<Json>({Json::object()}));
}

TEST(TranscribeAgain, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    bool attach;
    bool with_audio;
    bool recording;
    // The row without an engine page does have audio, so the missing page is the reason left for
    // refusing.
    std::string error;
  } cases[] = {
      {"no track audio", true, false, false, "there's no audio to transcribe"},
      {"no engine page", false, true, false, "speech engine isn't running"},
      {"being recorded", true, false, true, "it's still being recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored s(c.attach);
    std::string id = kId;
    if (c.recording) {
      ASSERT_TRUE(recording_sessions::start(s.app, recordings::Kind::note));
      // The recording under way gets its own id, so the paths below are built from id and not from
      // s.dir().
      id = recording_sessions::active(s.app, recordings::Kind::note)->id;
    }
    const fs::path dir = s.data.path() / "recordings" / id;
    if (c.with_audio) write_file(dir / "you.wav", wav_of(1600));
    write_file(dir / "transcript.jsonl", kOldTranscript);

    EXPECT_EQ(s.error_of("transcribe_again", "main", {{"id", id}}), c.error);
    // A refusal has to come before the transcript is moved; otherwise the recording would be left
    // without one and with no run to restore it.
    EXPECT_EQ(read_file(dir / "transcript.jsonl"), kOldTranscript);
    EXPECT_FALSE(fs::exists(dir / "transcript.previous.jsonl"));
    EXPECT_TRUE(recording_sessions::status(s.app).transcribing.empty());
    EXPECT_TRUE(s.replays().empty());
  }
}

TEST(TranscribeAgain, RefusesIdsOfAnotherShape) {
  Stored s;
  // One id climbs out of the recordings directory, one has a path after a valid start, and one
  // isn't a number. Both commands must refuse them before using them as a path.
  for (const char* id : {"../1700000000000", "1700000000000/..", "x"}) {
    EXPECT_EQ(s.error_of("transcribe_again", "main", {{"id", id}}), fmt::format("not a recording id: \"{}\"", id));
    EXPECT_EQ(s.error_of("transcribe_again_progress", "engine", {{"id", id}, {"progress", 1}, {"done", true}}),
              fmt::format("not a recording id: \"{}\"", id));
  }
}

TEST(TranscribeAgain, TwoRequestsAtOnceSendOneReplay) {
  Stored s;
  write_file(s.file("others.wav"), wav_of(1600));
  write_file(s.file("transcript.jsonl"), kOldTranscript);
  // Each thread writes only its own element and both are joined before the results are read, so no
  // lock is needed.
  std::vector<mivona::Status> results(2, mivona::ok());
  // Calls the function directly from two threads; going through call() would hand both requests to
  // the main thread.
  std::thread a([&] { results[0] = recording_media::transcribe_again(s.app, kId); });
  std::thread b([&] { results[1] = recording_media::transcribe_again(s.app, kId); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  // The request that comes second is answered as a success too, but must not send a replay or
  // disturb the transcript already set aside.
  EXPECT_EQ(s.replays().size(), 1u);
  EXPECT_EQ(read_file(s.file("transcript.previous.jsonl")), kOldTranscript);
  // And again once the first is known to run: answered, nothing sent.
  EXPECT_TRUE(recording_media::transcribe_again(s.app, kId));
  EXPECT_EQ(s.replays().size(), 1u);
}

TEST(TrackReading, RangesAreBoundedAndNeverWrapAndOnlyTracksOfStoredRecordingsAreRead) {
  Stored s;
  // Four samples at the edges of the 16-bit range. Dividing by 32768 is exact in a float: -32768
  // gives -1.0 and 16384 gives 0.5, so the results can be compared for equality.
  write_file(s.data.path() / "recordings" / "1733900000000" / "you.wav", wav_test::wav_bytes(0, {32767, -32768, 16384, 1}));
  struct Case {
    const char* name;
    std::string id, track;
    uint64_t from, count;
    std::optional<std::vector<float>> floats;  // none: refused
    std::string error = {};
  };
  // A range beyond the end is cut, not refused: from 2 with count 100 gives the last two samples.
  // With from at UINT64_MAX - 1, adding 4 would wrap to 2 and look like a range inside the file. A
  // count of 480001 is refused although the file holds only four samples, so the limit applies to
  // what is asked for.
  const Case cases[] = {
      {"whole", "1733900000000", "you", 0, 4, std::vector<float>{32767 / 32768.0f, -1.0f, 0.5f, 1 / 32768.0f}},
      {"count past the end gives what is left", "1733900000000", "you", 2, 100, std::vector<float>{0.5f, 1 / 32768.0f}},
      {"from past the end gives nothing", "1733900000000", "you", 9, 4, std::vector<float>{}},
      {"from that would wrap the offset", "1733900000000", "you", UINT64_MAX - 1, 4, std::vector<float>{}},
      {"count above one piece", "1733900000000", "you", 0, 480001, std::nullopt},
      {"a path for a track", "1733900000000", "../you", 0, 4, std::nullopt, "not a track: ../you"},
      {"a full stop", "1733900000000", "you.wav", 0, 4, std::nullopt, "not a track: you.wav"},
      {"a backslash", "1733900000000", "a\\b", 0, 4, std::nullopt, "not a track: a\\b"},
      {"an id of another shape", "../1733900000000", "you", 0, 4, std::nullopt},
      {"a missing track", "1733900000000", "others", 0, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = recording_media::read_track(s.app, c.id, c.track, c.from, c.count);
    if (c.floats) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full();
      EXPECT_EQ(wav_test::floats_of(*got), *c.floats) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Rows without a text only require a refusal; the track name rows also fix the outer
      // message.
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().outer(), c.error) << c.name;
      }
    }
  }
}
}  // namespace
