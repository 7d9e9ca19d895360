// Importing a media file through the real audio helper: the decoded track, the record, the
// transcription that starts, and what an import that fails leaves behind (nothing).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/commands.hpp"
#include "core/pipeline.hpp"
#include "core/process.hpp"
#include "core/recording_commands.hpp"
#include "core/recording_media.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using stores_test::read_file;
using stores_test::write_file;
using namespace std::chrono_literals;

bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A data directory with the recordings state and an attached engine page, and a resource
// directory whose "mivona-audio" is the real helper unless a test puts another in its place.
struct Importing {
  stores_test::TempDir root;
  platform::fake::FakeApp app{platform::Paths{root.path() / "data", root.path() / "resources", {}, {}}};
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  std::shared_ptr<platform::fake::FakeChannel> engine = std::make_shared<platform::fake::FakeChannel>();
  commands::Table table;

  explicit Importing(bool attach = true, const fs::path& helper = MIVONA_AUDIO_HELPER) {
    platform::fake::install_fakes(app);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
    app.manage(std::make_shared<pipeline::Pipeline>());
    if (attach) pipeline::attach(app, engine);
    clock->release();
    recording_commands::register_commands(table);
    fs::create_directories(root.path() / "resources");
    fs::create_directories(media());
    if (!helper.empty()) fs::create_symlink(helper, root.path() / "resources" / "mivona-audio");
  }

  fs::path media() const { return root.path() / "media"; }
  fs::path store() const { return root.path() / "data" / "recordings"; }
  size_t stored() const {
    if (!fs::exists(store())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(store()), fs::directory_iterator()));
  }

  // Seconds of a 440 Hz tone in the container the name's extension says, made at test time.
  fs::path tone(const std::string& name, double seconds) {
    fs::path file = media() / name;
    auto made = process::run(MIVONA_AUDIO_FIXTURE_MAKER,
                             {file.string(), std::to_string(seconds), "48000", "2", "440"}, {.err = process::Stdio::pipe});
    EXPECT_TRUE(made && made->exit.success()) << (made ? made->err : made.error().full());
    return file;
  }

  platform::Responder::Answer call(const std::string& name, const std::string& window, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, window, std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
  // The new id, or the error text prefixed by "error: ".
  std::string import(const fs::path& path) {
    auto answer = call("import_media", "main", {{"path", path.string()}});
    if (answer.index() == 2) return "error: " + std::get<2>(answer);
    return std::get<Json>(answer).get<std::string>();
  }
  std::vector<Json> replays() const {
    std::vector<Json> out;
    for (const auto& m : engine->json_messages())
      if (m.value("type", "") == "recordingReplay") out.push_back(m);
    return out;
  }
};

TEST(MediaImport, AnAacFileBecomesAnUploadRecordingThatTheEnginePageTranscribes) {
  Importing im;
  // Made as AAC, then named as in a camera's export: the title and file keep the name's case.
  fs::path made = im.tone("talk.m4a", 1.5);
  fs::path file = im.media() / "Interview.final.MP4";
  fs::rename(made, file);

  stores_test::LogCapture sent({"analytics"});
  const std::string id = im.import(file);
  ASSERT_EQ(id, "1700000000000");
  const fs::path dir = im.store() / id;
  auto samples = mivona::wav::samples(dir / "upload.wav");
  ASSERT_TRUE(samples) << samples.error().full();
  // 1.5 s at 16 kHz, give or take the encoder's priming and padding.
  EXPECT_NEAR(double(*samples), 24000.0, 2048.0);
  EXPECT_EQ(read_file(dir / "events.jsonl"), "");

  Json record = Json::parse(read_file(dir / "recording.json"));
  EXPECT_EQ(record["kind"], "upload");
  EXPECT_EQ(record["title"], "Upload: Interview.final");
  EXPECT_EQ(record["startedAt"], 1700000000000u);
  EXPECT_EQ(record["endedAt"], 1700000000000u + *samples * 1000 / 16000);
  EXPECT_EQ(record["tracks"], Json::parse(R"([{"id":"upload","label":"Upload","source":"upload"}])"));
  EXPECT_EQ(record["source"]["file"], "Interview.final.MP4");
  EXPECT_FALSE(record["source"].contains("meetingBundle"));
  EXPECT_FALSE(record.contains("note"));
  EXPECT_FALSE(record.contains("speakers"));
  // The usage event: whole seconds of audio as "duration_s", the extension in lower case.
  const std::string prefix = "debug analytics: event file imported ";
  std::optional<Json> imported;
  for (const auto& l : sent.lines())
    if (l.rfind(prefix, 0) == 0) imported = Json::parse(l.substr(prefix.size()), nullptr, false);
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, (Json{{"duration_s", *samples / 16000}, {"extension", "mp4"}}));

  ASSERT_EQ(im.replays().size(), 1u);
  EXPECT_EQ(im.replays()[0]["tracks"], Json::array({Json{{"speaker", "upload"}, {"samples", *samples}}}));
  EXPECT_EQ(recording_sessions::status(im.app).transcribing.count(id), 1u);

  // The engine page's side of the replay: an utterance, then the end.
  auto heard = im.call("recording_event", "engine",
                       {{"id", id}, {"speaker", "upload"}, {"segment", {{"startMs", 0}, {"endMs", 1400}, {"text", "la"}}}});
  ASSERT_EQ(heard.index(), 0u);
  auto done = im.call("transcribe_again_progress", "engine", {{"id", id}, {"progress", 1}, {"done", true}});
  ASSERT_EQ(done.index(), 0u);
  auto transcript = recordings::transcript(im.app, id);
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, "la");
  EXPECT_TRUE(recording_sessions::status(im.app).transcribing.empty());
  auto listed = recordings::list(im.app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Upload: Interview.final");
  EXPECT_TRUE(no_child_left());
}

TEST(MediaImport, ALinkIsImportedUnderItsOwnNameAndTheSameFileTwiceMakesTwoRecordings) {
  Importing im;
  fs::path target = im.tone("original.mp3", 0.5);
  fs::path link = im.media() / "Weekly call";
  fs::create_symlink(target, link);
  const std::string first = im.import(link);
  // The clock stands still: the second import is made in the same millisecond.
  const std::string second = im.import(link);
  EXPECT_EQ(first, "1700000000000");
  EXPECT_EQ(second, "1700000000000-1");
  for (const auto& id : {first, second}) {
    Json record = Json::parse(read_file(im.store() / id / "recording.json"));
    EXPECT_EQ(record["title"], "Upload: Weekly call");
    EXPECT_EQ(record["source"]["file"], "Weekly call");
  }
}

TEST(MediaImport, AFailedImportAnswersWhyAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool attach;
    std::function<fs::path(Importing&)> file;
    std::function<std::string(const fs::path&)> error;
  } cases[] = {
      {"a file that isn't media", true,
       [](Importing& im) {
         write_file(im.media() / "notes.mp3", "these are words, not sound");
         return im.media() / "notes.mp3";
       },
       [](const fs::path& p) { return "couldn't decode " + p.string() + ": mivona-audio: no audio track in " + p.string(); }},
      {"a video without sound", true,
       [](Importing& im) {
         fs::path file = im.media() / "screen.mp4";
         auto made = process::run(MIVONA_AUDIO_FIXTURE_MAKER, {file.string(), "1", "16000", "1", "--video"});
         EXPECT_TRUE(made && made->exit.success());
         return file;
       },
       [](const fs::path& p) { return "couldn't decode " + p.string() + ": mivona-audio: no audio track in " + p.string(); }},
      {"a WAV cut short", true,
       [](Importing& im) {
         fs::path file = im.tone("long.wav", 4);
         fs::resize_file(file, fs::file_size(file) / 4);
         return file;
       },
       [](const fs::path& p) {
         return "couldn't decode " + p.string() + ": mivona-audio: couldn't decode " + p.string() + ": the file ends early";
       }},
      {"a WAV without a single sample", true,
       [](Importing& im) {
         // RIFF, WAVE, a 16-bit mono 16 kHz format chunk and an empty data chunk.
         const unsigned char header[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                           16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0,
                                           2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
         write_file(im.media() / "silent.wav", std::string(reinterpret_cast<const char*>(header), sizeof header));
         return im.media() / "silent.wav";
       },
       [](const fs::path& p) {
         return "couldn't decode " + p.string() + ": mivona-audio: no audio in " + p.string() + ": its audio track is empty";
       }},
      {"a directory", true, [](Importing& im) { return im.media(); },
       [](const fs::path& p) { return "not a file: " + p.string(); }},
      {"a missing file", true, [](Importing& im) { return im.media() / "gone.m4a"; },
       [](const fs::path& p) { return "not a file: " + p.string(); }},
      {"no engine page to transcribe it", false, [](Importing& im) { return im.tone("talk.m4a", 0.5); },
       [](const fs::path&) { return std::string("speech engine isn't running"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Importing im(c.attach);
    fs::path file = c.file(im);
    const std::string answer = im.import(file);
    const std::string expected = "error: " + c.error(file);
    // A cut file's error goes on with how much of it is there.
    EXPECT_EQ(answer.substr(0, expected.size()), expected);
    EXPECT_TRUE(answer.size() == expected.size() || expected.ends_with("the file ends early")) << answer;
    EXPECT_EQ(im.stored(), 0u);
    EXPECT_TRUE(im.replays().empty());
    EXPECT_TRUE(recording_sessions::status(im.app).transcribing.empty());
    EXPECT_TRUE(no_child_left());
  }
}

TEST(MediaImport, AHelperThatCantStartFailsAndLeavesNothing) {
  Importing im(true, /*helper=*/"");
  fs::path file = im.media() / "talk.m4a";
  write_file(file, "x");
  std::string answer = im.import(file);
  EXPECT_EQ(answer.rfind("error: couldn't run the audio decoder: couldn't run the audio helper: ", 0), 0u) << answer;
  EXPECT_EQ(im.stored(), 0u);
}

// A decoder that never ends (a stalled file system, a helper stuck in a library) is killed
// at the limit, reaped, and the import fails without a trace.
TEST(MediaImport, AHangingDecoderIsKilledAtTheLimitAndReaped) {
  Importing im(true, MIVONA_FIXTURE_DIR "/helper_standin");
  std::ofstream(im.root.path() / "resources" / "mivona-audio.script") << "ignore-term\nhang\n";
  fs::path file = im.media() / "talk.m4a";
  write_file(file, "x");

  auto imported = recording_media::import_media(im.app, file.string(), 100ms);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().full(),
            "couldn't decode " + file.string() + ": the audio helper didn't finish within 0.1 s and was killed");
  EXPECT_EQ(im.stored(), 0u);
  EXPECT_TRUE(no_child_left());
}

// The path reaches the helper as one argument, made absolute: a name that starts with a dash
// can't pass for an option.
TEST(MediaImport, TheHelperGetsTheAbsolutePathAsOneArgument) {
  Importing im(true, MIVONA_FIXTURE_DIR "/helper_standin");
  std::ofstream(im.root.path() / "resources" / "mivona-audio.script") << "exit 0\n";
  write_file(im.media() / "-o evil.m4a", "x");
  const fs::path before = fs::current_path();
  fs::current_path(im.media());
  auto imported = recording_media::import_media(im.app, "-o evil.m4a");
  fs::current_path(before);

  ASSERT_FALSE(imported);  // the stand-in wrote no track
  std::string args = read_file(im.root.path() / "resources" / "mivona-audio.args");
  std::string dir = (im.store() / "1700000000000").string();
  EXPECT_EQ(args, "decode\n" + (im.media() / "-o evil.m4a").string() + "\n" + dir + "/upload.wav\n");
  EXPECT_EQ(im.stored(), 0u);
}

}  // namespace
