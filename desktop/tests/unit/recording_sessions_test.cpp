#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "core/pipeline.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "core/settings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "recording_commands_fixture.hpp"
#include "stores_support.hpp"
#include "wav_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using recordings::Kind;
using stores_test::mode_of;
using stores_test::read_file;
using stores_test::write_file;
using wav_test::i16_at;
using wav_test::u32_at;
using wav_test::wav_bytes;

// A data directory with the recordings state, the fakes and an attached engine page.
struct Sessions {
  stores_test::TempDir data;
  stores_test::TempDir resources;
  platform::fake::FakeApp app{platform::Paths{data.path(), resources.path(), {}, {}}};
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  // The same object the application manages, kept so tests can look into the session list.
  std::shared_ptr<recording_sessions::Sessions> state = std::make_shared<recording_sessions::Sessions>(clock);
  std::shared_ptr<platform::fake::FakeChannel> engine = std::make_shared<platform::fake::FakeChannel>();
  platform::fake::Fakes fakes;

  // Without an attached engine page a start is refused, which one of the tests needs.
  explicit Sessions(bool attach = true) {
    fakes = platform::fake::install_fakes(app);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(state);
    app.manage(std::make_shared<pipeline::Pipeline>());
    if (attach) pipeline::attach(app, engine);
    clock->release();  // the tap's start check doesn't wait in these tests
  }
  // Stops what a test left running while the application, the fakes and the folders still exist.
  ~Sessions() { recording_sessions::stop_all(app); }

  fs::path dir(const std::string& id) const { return data.path() / "recordings" / id; }
  // Counts the entries of the recordings folder, one for each recording. The folder may not exist
  // before the first start; that counts as none, since iterating over it would throw.
  size_t stored() const {
    fs::path root = data.path() / "recordings";
    if (!fs::exists(root)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }
  // Binary audio frames are left out; a JSON message without a type shows as an empty string.
  std::vector<std::string> engine_types() const {
    std::vector<std::string> out;
    for (const auto& m : engine->json_messages()) out.push_back(m.value("type", ""));
    return out;
  }
  // The audio helper is the scripted stand-in, playing these lines (see helper_standin.cpp).
  void audio_helper(const std::vector<std::string>& script) {
    // The link goes where the application looks for its resources. It has to be there before a
    // meeting starts, or the meeting records the microphone alone.
    fs::create_symlink(MIVONA_FIXTURE_DIR "/helper_standin", resources.path() / "mivona-audio");
    std::ofstream out(resources.path() / "mivona-audio.script");
    for (const auto& l : script) out << l << "\n";
  }
  // One 100 ms chunk of this level through the microphone.
  void speak(float level) {
    ASSERT_TRUE(fakes.microphone->deliver_f32(std::vector<float>(1600, level)));
  }
};

TEST(TrackFile, AudioPastTheSizeFieldsIsMarkedReadToTheEndNeverAWrappedSize) {
  // A recording of about 37.3 hours cut short by a crash: 2 x samples no longer fits the
  // 32-bit fields. The file is sparse.
  Sessions s;
  recordings::RecordingInfo info;
  info.id = "1733900000000";
  info.kind = Kind::note;
  info.tracks = {recordings::Track::you()};
  write_file(s.dir(info.id) / "recording.json", recordings::pretty(info));
  fs::path file = s.dir(info.id) / "you.wav";
  write_file(file, wav_bytes(0, {}));
  // 0x80000001 samples are 4294967298 bytes, two more than 32 bits can count. A wrapped size would
  // be 2, so the recording would seem to hold a single sample.
  fs::resize_file(file, 44 + uint64_t{0x80000001} * 2);

  // The record has no end time, so the recording counts as unfinished.
  recording_sessions::repair_unfinished(s.app);

  std::string head;
  {
    // Reads the header alone; the whole file would take 4 GB of memory.
    std::ifstream in(file, std::ios::binary);
    head.resize(44);
    in.read(head.data(), 44);
  }
  // Offset 4 holds the RIFF size and offset 40 the size of the data. Both get the largest value as
  // the mark.
  EXPECT_EQ(u32_at(head, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(head, 40), 0xFFFFFFFFu);
  // With the mark in place the count has to come from the file's length.
  auto n = mivona::wav::samples(file);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, uint64_t{0x80000001});
}

TEST(InterruptedRecording, TheNextStartFinishesItsHeadersFromTheFileLengthAndLeavesFinishedOnesAlone) {
  Sessions s;
  recordings::RecordingInfo crashed;
  crashed.id = "1733900000000";
  crashed.kind = Kind::meeting;
  crashed.title = "Meeting";
  crashed.started_at = 1733900000000;
  crashed.tracks = {recordings::Track::you(), {"others", "Others", recordings::Source::system_audio}};
  write_file(s.dir(crashed.id) / "recording.json", recordings::pretty(crashed));
  // Five samples and half of a sixth: 11 bytes of data behind a header that says 0.
  write_file(s.dir(crashed.id) / "you.wav", wav_bytes(0, std::vector<int16_t>(5, 3)) + "x");
  write_file(s.dir(crashed.id) / "others.wav", wav_bytes(0, std::vector<int16_t>(2, 3)));
  recordings::RecordingInfo done = crashed;
  done.id = "1733900001000";
  // The end time is what sets this recording apart from the crashed one.
  done.ended_at = 1733900002000;
  // This header says 0 as well, so a repair that didn't look at the end time would change the file
  // and the last check would see it.
  std::string kept = wav_bytes(0, std::vector<int16_t>(4, 3));
  write_file(s.dir(done.id) / "recording.json", recordings::pretty(done));
  write_file(s.dir(done.id) / "you.wav", kept);

  recording_sessions::repair_unfinished(s.app);

  std::string you = read_file(s.dir(crashed.id) / "you.wav");
  // The RIFF size is the 36 remaining header bytes plus the data: 36 + 10 = 46.
  EXPECT_EQ(u32_at(you, 4), 36u + 10u);
  EXPECT_EQ(u32_at(you, 40), 10u) << "the odd last byte isn't a sample";
  std::string others = read_file(s.dir(crashed.id) / "others.wav");
  EXPECT_EQ(u32_at(others, 40), 4u);
  EXPECT_EQ(read_file(s.dir(done.id) / "you.wav"), kept);
}

TEST(InterruptedRecording, OnceTheStoreKeepsItsRegisterOnlyTheRecordingsNotedAsRunningAreRead) {
  Sessions s;
  const fs::path marks = s.data.path() / "unfinished-recordings";
  // Runs on an empty store, so that the register exists before the recordings below are made.
  recording_sessions::repair_unfinished(s.app);  // a store without the register: read whole, then it's made
  ASSERT_TRUE(fs::is_directory(marks));
  EXPECT_EQ(mode_of(marks), 0700u);

  // A running note is noted there until its end is saved.
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::note));
  auto note = recording_sessions::active(s.app, Kind::note);
  ASSERT_TRUE(note);
  // The mark is a file whose name is the recording's id.
  EXPECT_TRUE(fs::is_regular_file(marks / note->id));
  s.speak(0.5f);
  recording_sessions::stop(s.app, note->id);
  // Gone once the end is saved, so the next start doesn't read this recording again.
  EXPECT_FALSE(fs::exists(marks / note->id));

  // Two meetings a crash cut short, their headers never written: one noted, one not.
  auto crashed = [&](const std::string& id) {
    recordings::RecordingInfo info;
    info.id = id;
    info.kind = Kind::meeting;
    // The ids used here are the start time in milliseconds, so the number can be read back from
    // them.
    info.started_at = std::stoull(id);
    info.tracks = {recordings::Track::you()};
    write_file(s.dir(id) / "recording.json", recordings::pretty(info));
    write_file(s.dir(id) / "you.wav", wav_bytes(0, std::vector<int16_t>(5, 3)));
  };
  crashed("1733900000000");
  crashed("1733900001000");
  // An empty file will do, since the name carries the information.
  write_file(marks / "1733900000000", "");
  // A name that isn't a recording's id must be passed over without stopping the repair of the
  // others.
  write_file(marks / "not-an-id", "");
  recording_sessions::repair_unfinished(s.app);
  EXPECT_EQ(u32_at(read_file(s.dir("1733900000000") / "you.wav"), 40), 10u);
  EXPECT_FALSE(fs::exists(marks / "1733900000000")) << "repaired once";
  // Still the 0 it was written with, although this recording is unfinished too.
  EXPECT_EQ(u32_at(read_file(s.dir("1733900001000") / "you.wav"), 40), 0u) << "a record the register doesn't name isn't read";
  EXPECT_TRUE(fs::exists(marks / "not-an-id"));
}

TEST(TrackSink, AMeetingsMicrophoneRecordsZerosWhileAnAsideRunsOrTheCallIsMuted) {
  Sessions s;
  fs::create_directories(s.dir("1"));
  // Both values are shared with the sink and changed while it runs: the number of asides in
  // progress, and whether the call is muted.
  auto asides = std::make_shared<std::atomic<int>>(0);
  auto muted = std::make_shared<std::atomic<bool>>(false);
  struct Step {
    int asides;
    bool muted;
    bool silenced;
  };
  // Either condition silences the microphone by itself, and the last step shows that the sound
  // comes back when both are over.
  const Step steps[] = {{0, false, false}, {1, false, true}, {0, true, true}, {0, false, false}};
  {
    // The sink lives in this block alone; its end finishes the file and sends the buffered audio,
    // and both are checked after the block.
    auto sink = recording_sessions::TrackSink::create(s.app, s.dir("1"), recordings::Track::you(), 7, asides, muted);
    ASSERT_TRUE(sink);
    for (const auto& step : steps) {
      // Set before the chunk is delivered, because the sink decides for the chunk it's given.
      asides->store(step.asides);
      muted->store(step.muted);
      (*sink)->audio(std::vector<float>(4, 0.5f));
    }
  }
  std::string bytes = read_file(s.dir("1") / "you.wav");
  // Four chunks of four 2-byte samples behind the header, 76 bytes. Silenced chunks are written as
  // zeros, not skipped, so the track keeps its timing.
  ASSERT_EQ(bytes.size(), 44u + 4 * 4 * 2);
  EXPECT_EQ(u32_at(bytes, 40), 32u);
  // A chunk takes 8 bytes, so chunk i starts at 44 + 8 * i and its first sample stands for it. A
  // level of 0.5 becomes 16383, which is 0.5 * 32767 cut to a whole number.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(i16_at(bytes, 44 + 8 * i), steps[i].silenced ? 0 : 16383) << "chunk " << i;
  // The chunks reach the engine page as one frame when the sink ends, zeros included.
  auto frames = s.engine->messages();
  // 16 samples are far below the half second of a full frame, so nothing is sent before the sink
  // ends.
  ASSERT_EQ(frames.size(), 1u);
  const auto* frame = std::get_if<platform::Bytes>(&frames[0]);
  ASSERT_TRUE(frame);
  // Four bytes of stream tag, then 16 floats: 68 bytes.
  ASSERT_EQ(frame->size(), 4 + 16 * sizeof(float));
  for (size_t i = 0; i < 16; ++i) {
    float v = 0;
    // Copied out because the bytes of the frame needn't be aligned for a float.
    std::memcpy(&v, frame->data() + 4 + 4 * i, 4);
    EXPECT_EQ(v, steps[i / 4].silenced ? 0.0f : 0.5f) << "sample " << i;
  }
}

TEST(RecordingSessions, StartingAndStoppingEachKind) {
  struct Case {
    Kind kind;
    std::string title;
    size_t engine_tracks;
  };
  // The engine is told of two tracks for a meeting even though the record ends up with one here:
  // no helper is installed, so the other side can't be recorded.
  const Case cases[] = {{Kind::note, "Voice note", 1}, {Kind::meeting, "Meeting", 2}};
  for (const auto& c : cases) {
    Sessions s;
    // The two captures take different log sources: this one the warnings, the other the usage
    // event.
    stores_test::LogCapture log({"recordings"});
    stores_test::LogCapture sent({"analytics"});
    ASSERT_TRUE(recording_sessions::start(s.app, c.kind));
    auto running = recording_sessions::active(s.app, c.kind);
    ASSERT_TRUE(running) << c.title;
    EXPECT_EQ(running->title, c.title);
    // Without the audio helper a meeting records the microphone alone.
    ASSERT_EQ(running->tracks.size(), 1u);
    auto start_msg = s.engine->json_messages().at(0);
    EXPECT_EQ(start_msg["type"], "recordingStart");
    EXPECT_EQ(start_msg["tracks"].size(), c.engine_tracks);
    auto stored = recordings::load_info(s.dir(running->id));
    ASSERT_TRUE(stored);
    // A missing end time is how a recording that is still running, or was cut short, is told from
    // a finished one.
    EXPECT_FALSE(stored->ended_at);

    s.speak(0.5f);
    recording_sessions::stop(s.app, running->id);
    EXPECT_FALSE(recording_sessions::active(s.app, c.kind));
    stored = recordings::load_info(s.dir(running->id));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->ended_at);
    std::string you = read_file(s.dir(running->id) / "you.wav");
    EXPECT_EQ(u32_at(you, 40), you.size() - 44) << "stop finishes the microphone's file";
    EXPECT_EQ(s.engine_types().back(), "recordingStop");
    // The usage event names its length in whole seconds "duration_s", as every event does.
    std::optional<Json> finished;
    const std::string prefix = "debug analytics: event recording finished ";
    // Picks the line by its prefix and parses the rest. With exceptions turned off, a malformed
    // line gives a discarded value and the checks below fail instead of throwing.
    for (const auto& l : sent.lines())
      if (l.rfind(prefix, 0) == 0) finished = Json::parse(l.substr(prefix.size()), nullptr, false);
    ASSERT_TRUE(finished) << c.title;
    // The fake clock isn't moved between start and stop, so the length is 0.
    EXPECT_EQ(finished->value("duration_s", Json()), Json(0)) << finished->dump();
    EXPECT_FALSE(finished->contains("duration")) << finished->dump();
    if (c.kind == Kind::meeting) {
      bool warned = false;
      // Matches the start of the line, since the reason after the colon depends on the system.
      for (const auto& l : log.lines()) warned |= l.rfind("warning recording without the other side: ", 0) == 0;
      EXPECT_TRUE(warned);
    }
  }
}

TEST(RecordingSessions, RefusedStartsLeaveNothingBehind) {
  {
    // Refused for its kind, before a folder is made.
    Sessions s;
    auto started = recording_sessions::start(s.app, Kind::dictation);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outer(), "dictations are recorded by the dictation itself");
    EXPECT_EQ(s.stored(), 0u);
  }
  {
    Sessions s(/*attach=*/false);
    auto started = recording_sessions::start(s.app, Kind::note);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outer(), "speech engine isn't running");
    EXPECT_EQ(s.stored(), 0u);
  }
  {
    Sessions s;
    // This start fails later than the two above: the engine page has already been told when the
    // microphone turns out to be missing.
    s.fakes.microphone->set_options({.has_device = false});
    auto started = recording_sessions::start(s.app, Kind::note);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outer(), "couldn't open the microphone");
    EXPECT_EQ(s.stored(), 0u);
    // A start that was announced has to be taken back, or the engine page would wait for audio
    // that doesn't come.
    EXPECT_EQ(s.engine_types(), (std::vector<std::string>{"recordingStart", "recordingStop"}));
  }
}

TEST(RecordingSessions, ASecondStartOfARunningKindChangesNothingEvenWhenStartsRace) {
  Sessions s;
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  auto first = recording_sessions::active(s.app, Kind::meeting);
  // A start of a kind that is already running succeeds and leaves the running one as it is, which
  // the unchanged id shows.
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  EXPECT_EQ(recording_sessions::active(s.app, Kind::meeting)->id, first->id);

  std::vector<std::thread> starts;
  // Four threads start a note at once. Those that lose the race report success too, like any
  // second start.
  for (int i = 0; i < 4; ++i) starts.emplace_back([&] { EXPECT_TRUE(recording_sessions::start(s.app, Kind::note)); });
  for (auto& t : starts) t.join();
  {
    std::lock_guard l(s.state->sessions_mutex);
    EXPECT_EQ(s.state->sessions.size(), 2u) << "one meeting and one note, however the starts met";
  }
  // One folder for the meeting and one for the note; a start that lost the race after making its
  // folder must have removed it.
  EXPECT_EQ(s.stored(), 2u) << "an undone start removes its directory";
}

TEST(RecordingSessions, AnAsideSilencesOnlyTheMeetingItWasMadeIn) {
  Sessions s;
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  auto meeting = *recording_sessions::active(s.app, Kind::meeting);
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::note));
  auto note = *recording_sessions::active(s.app, Kind::note);
  // The note remembers the meeting it was made in by id, which ties its end to that meeting and no
  // other.
  EXPECT_EQ(note.during, meeting.id);
  EXPECT_EQ(note.title, "Voice note");

  // Gives the session's count of asides, -1 for a session without a counter and -2 when no such
  // recording is running, so the failures can be told apart.
  auto asides_of = [&](const std::string& id) {
    std::lock_guard l(s.state->sessions_mutex);
    for (const auto& session : s.state->sessions)
      if (session.info.id == id) return session.asides ? session.asides->load() : -1;
    return -2;
  };
  EXPECT_EQ(asides_of(meeting.id), 1);

  // The meeting ends while its aside runs; a new meeting is not the aside's meeting.
  recording_sessions::stop(s.app, meeting.id);
  // Moves time on, so the second meeting starts at a later moment than the first.
  s.clock->advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  auto second = *recording_sessions::active(s.app, Kind::meeting);
  // The note is still running, but it was made in the first meeting, so the new one's microphone
  // isn't silenced.
  EXPECT_EQ(asides_of(second.id), 0);
  // By now the note's own meeting has left the list, so its end has to cope with finding no
  // meeting.
  recording_sessions::stop(s.app, note.id);
  recording_sessions::stop(s.app, second.id);
}

TEST(RecordingSessions, StoppingAnIdThatIsNotRunningChangesNothingAndIsLogged) {
  Sessions s;
  stores_test::LogCapture log({"recordings"});
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::note));
  auto note = *recording_sessions::active(s.app, Kind::note);
  // Taken after the start, so the comparison shows whether the failed stop sent anything to the
  // engine page.
  const size_t messages = s.engine->messages().size();
  recording_sessions::stop(s.app, "1");
  EXPECT_TRUE(recording_sessions::active(s.app, Kind::note));
  EXPECT_EQ(s.engine->messages().size(), messages);
  EXPECT_TRUE(log.has("info no running recording 1 to stop"));
  recording_sessions::stop(s.app, note.id);
  recording_sessions::stop(s.app, note.id);  // a second stop finds nothing
}

TEST(RecordingSessions, TheOtherSideReachesTheEnginePageInFramesOfHalfASecond) {
  Sessions s;
  // The helper writes what is due every 10 ms; 650 ms of it, then the rest after the stop.
  std::vector<std::string> script(65, "samples 160 0.25");
  // "wait-input" holds the helper until the stop closes its input, so the last 850 samples
  // certainly come after the stop.
  script.insert(script.end(), {"wait-input", "samples 850 0.5", "exit 0"});
  s.audio_helper(script);
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  auto meeting = *recording_sessions::active(s.app, Kind::meeting);
  // The messages are read straight after this, so the stop has to return after the helper's last
  // audio has been passed on.
  recording_sessions::stop(s.app, meeting.id);

  // Frames by stream tag, in samples: the microphone's track sends none here.
  std::map<uint32_t, std::vector<size_t>> frames;
  for (const auto& m : s.engine->messages()) {
    // Skips the JSON messages and takes the frames, which begin with a 4-byte stream tag.
    if (const auto* bytes = std::get_if<platform::Bytes>(&m); bytes && bytes->size() >= 4) {
      uint32_t tag = 0;
      std::memcpy(&tag, bytes->data(), 4);
      // What follows the tag is 4-byte floats, so this is the number of samples.
      frames[tag].push_back((bytes->size() - 4) / 4);
    }
  }
  ASSERT_EQ(frames.size(), 1u);
  // 65 * 160 + 850 = 11250 samples. The first 8000 are half a second at 16 kHz, and the other 3250
  // are too few for a second frame until the end.
  EXPECT_EQ(frames.begin()->second, (std::vector<size_t>{8000, 3250}))
      << "two frames a second, the rest when the helper ends";
}

TEST(RecordingSessions, StopAllStopsEveryRunningRecordingInTheOrderStarted) {
  Sessions s;
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::note));
  // Takes no ids: it ends the meeting and the note made in it alike.
  recording_sessions::stop_all(s.app);
  EXPECT_FALSE(recording_sessions::active(s.app, Kind::meeting));
  EXPECT_FALSE(recording_sessions::active(s.app, Kind::note));
  auto types = s.engine_types();
  // One stop message for each of the two recordings.
  EXPECT_EQ(std::count(types.begin(), types.end(), "recordingStop"), 2);
}

TEST(RecordingSessions, AMeetingTapsTheOtherSideAndKeepsWhatTheHelperWritesOnceItsInputEnds) {
  Sessions s;
  // 200 ms while the meeting runs, then 100 ms more once the stop closed its input.
  s.audio_helper({"samples 3200 0.25", "wait-input", "samples 1600 0.5", "exit 0"});
  ASSERT_TRUE(recording_sessions::start(s.app, Kind::meeting));
  auto meeting = *recording_sessions::active(s.app, Kind::meeting);
  // With the helper in place the second track is in the record, unlike in the test of each kind
  // above.
  ASSERT_EQ(meeting.tracks.size(), 2u);
  EXPECT_EQ(meeting.tracks[1].id, "others");
  recording_sessions::stop(s.app, meeting.id);
  // Read once the helper has been reaped: it writes its arguments when it starts, which may
  // come after the meeting has started.
  EXPECT_EQ(stores_test::read_file(s.resources.path() / "mivona-audio.args"), "tap\n" + std::to_string(::getpid()) + "\n");

  std::string others = read_file(s.dir(meeting.id) / "others.wav");
  // 3200 samples before the stop and 1600 after it: 4800 samples, 9644 bytes with the header.
  ASSERT_EQ(others.size(), 44u + 2 * 4800);
  EXPECT_EQ(u32_at(others, 40), 2u * 4800) << "the reader finished the file";
  // 0.25 * 32767 is 8191.75, cut to 8191. The first sample comes from the first script line and
  // the last from the line after the stop.
  EXPECT_EQ(i16_at(others, 44), 8191);
  EXPECT_EQ(i16_at(others, 44 + 2 * 4799), 16383) << "the audio written after the input ended is kept";
  auto stored = recordings::load_info(s.dir(meeting.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tracks.size(), 2u);
  // waitpid sets errno only on failure, so an old value has to be cleared. -1 with ECHILD means
  // this process has no child left, neither running nor waiting to be reaped; a running one would
  // give 0.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the helper was reaped";
}

TEST(SystemAudioTrack, AHelperWhoseTrackCantBeWrittenIsKilledAndReaped) {
  Sessions s;
  stores_test::LogCapture log({"recordings"});
  // This helper wouldn't end by itself, so the tap has to kill it before it can be reaped.
  s.audio_helper({"hang"});
  // A directory where the track's file should go: the file can't be created.
  fs::create_directories(s.data.path() / "rec" / "others.wav");
  auto tap = recording_sessions::tap_system_audio(s.app, s.data.path() / "rec", {"others", "Others", recordings::Source::system_audio}, 9);
  EXPECT_FALSE(tap);
  bool warned = false;
  for (const auto& l : log.lines()) warned |= l.rfind("warning recording without the other side: ", 0) == 0;
  EXPECT_TRUE(warned);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the helper was killed and reaped";
}

// A stored recording the dictations leave alone.
constexpr const char* kDictationsId = "1700000000000-2";

// A recordings store with a settings record, as a dictation finds it.
struct Dictations : stores_test::RecordingCommands {
  settings::Settings settings_record;
  // The base makes the folder for this id before the settings are saved, so the store isn't empty
  // when a dictation begins.
  Dictations() : RecordingCommands(kDictationsId) {
    settings_record.onboarded = true;
    EXPECT_TRUE(settings::save(app, settings_record));
  }
  // Finds the one folder besides the fixed one. With none, the expectation fails and an empty path
  // is returned, so the caller doesn't read past an empty list.
  fs::path only_recording() {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(data.path() / "recordings"))
      if (e.path().filename() != kDictationsId) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs[0];
  }
};

TEST(DictationRecording, AFinishedDictationKeepsItsAudioTranscriptAndRecord) {
  Dictations t;
  // The number is the caller's handle: the context and the end below have to use the same one to
  // reach this recording.
  auto opened = recording_sessions::open_dictation(t.app, 7);
  ASSERT_TRUE(opened) << opened.error().full();
  // Two checks: the call succeeded, and it gave a file. Success without a file is possible too,
  // when there is no recordings state.
  ASSERT_TRUE(*opened);
  ASSERT_TRUE((*opened)->write(std::vector<float>(1600, 0.5f)));
  opened->reset();  // the microphone stream ends
  recording_sessions::dictation_context(t.app, 7, "Editor", "notes.txt – Editor");
  // Less than three seconds on purpose: the length is kept in milliseconds, so rounding would show
  // in the transcript and in the end time.
  t.clock->advance(std::chrono::milliseconds(2999));
  // Takes the recognised text first, then the text that was put out. The first becomes the
  // transcript, the second is kept in the record.
  recording_sessions::end_dictation(t.app, 7, "  hello  world \n", "Hello  world\n");

  fs::path dir = t.only_recording();
  EXPECT_EQ(dir.filename(), "1700000000000");
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"recording.json", "transcript.jsonl", "you.wav"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  // 1600 samples of two bytes each are 3200 bytes.
  EXPECT_EQ(fs::file_size(dir / "you.wav"), 44u + 3200u);
  std::string wav = read_file(dir / "you.wav");
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The low two bytes of the data size, little-endian: 3200 is 0x0C80, so byte 40 is 0x80 and byte
  // 41 is 0x0C.
  EXPECT_EQ(static_cast<uint8_t>(wav[40]) | static_cast<uint8_t>(wav[41]) << 8, 3200);

  // The text is trimmed at both ends, but its two inner spaces stay. The whole dictation is one
  // segment, from 0 to its length.
  EXPECT_EQ(read_file(dir / "transcript.jsonl"),
            R"({"id":"you-0","speaker":"you","startMs":0,"endMs":2999,"text":"hello  world"})" "\n");
  auto info = recordings::load_info(dir);
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->kind, recordings::Kind::dictation);
  EXPECT_EQ(info->title, "Dictation");
  EXPECT_EQ(info->app, "Editor");
  EXPECT_EQ(info->window, "notes.txt – Editor");
  EXPECT_EQ(info->started_at, 1700000000000u);
  EXPECT_EQ(info->ended_at, 1700000002999u);
  // Unlike the transcript, the output keeps its line break, as it was given.
  EXPECT_EQ(info->output, "Hello  world\n");
  EXPECT_FALSE(info->during);
  ASSERT_TRUE(info->source);
  EXPECT_EQ(info->source->transcription.model, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_FALSE(info->source->file);
  // The fixed folder has no record in it, so it isn't listed.
  EXPECT_EQ(recordings::list(t.app).size(), 1u);
  EXPECT_EQ(t.app.events_named("recordings-changed").size(), 1u);

  recording_sessions::end_dictation(t.app, 7, "again", "again");
  EXPECT_EQ(t.app.events_named("recordings-changed").size(), 1u) << "a second end finds no pending record";
}

TEST(DictationRecording, WhatIsKeptDependsOnTheTextAndTheOutput) {
  struct Case {
    const char* text;
    const char* output;
    bool kept;
  };
  // Kept when either the text or the output holds something. Text of nothing but spaces and line
  // breaks counts as empty, yet an output beside it is enough.
  const Case cases[] = {{"   ", "", false}, {" \n", "Hi", true}, {"hi", "", true}, {"", "", false}};
  uint64_t id = 1;
  for (const auto& c : cases) {
    Dictations t;
    auto opened = recording_sessions::open_dictation(t.app, id);
    ASSERT_TRUE(opened && *opened);
    // The file is let go before the end, in the order a finished microphone stream does it.
    opened->reset();
    // Looked up before the end, because the folder may be gone after it.
    fs::path dir = t.only_recording();
    // The number moves on with this call, so the next case uses one of its own.
    recording_sessions::end_dictation(t.app, id++, c.text, c.output);
    EXPECT_EQ(fs::exists(dir), c.kept) << "'" << c.text << "' / '" << c.output << "'";
    // Sent for a removed recording too, so a window that already shows it can drop the row.
    ASSERT_EQ(t.app.events_named("recordings-changed").size(), 1u);
    // The one row the windows put in place, or none for a recording that was removed.
    const Json changed = t.app.events_named("recordings-changed")[0].payload;
    EXPECT_EQ(changed["id"], dir.filename().string());
    EXPECT_EQ(changed["recording"].is_null(), !c.kept) << changed;
    if (c.kept) {
      EXPECT_EQ(changed["recording"]["output"], c.output);
      EXPECT_EQ(recordings::load_info(dir)->output, c.output);
    }
  }
}

TEST(DictationRecording, ADiscardedDictationLeavesNothingAndTellsNoOne) {
  Dictations t;
  auto opened = recording_sessions::open_dictation(t.app, 3);
  ASSERT_TRUE(opened && *opened);
  fs::path dir = t.only_recording();
  // The file is still open here: the cancel may come before the stream lets go of it, and closing
  // it afterwards mustn't bring the folder back.
  recording_sessions::discard_dictation(t.app, 3);
  opened->reset();  // the stream drops its file after the cancel
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(t.app.events_named("recordings-changed").empty());
  // A late end finds nothing pending under this number, so it makes no record and sends no event.
  recording_sessions::end_dictation(t.app, 3, "late", "late");
  EXPECT_TRUE(t.app.events_named("recordings-changed").empty());
}

TEST(DictationRecording, NoRecordingsStateKeepsNoAudio) {
  stores_test::TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  auto opened = recording_sessions::open_dictation(app, 1);
  // Having no store isn't an error: the call succeeds with an empty pointer, so a dictation can go
  // on without keeping its audio.
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
  // Nothing was opened under this number, so the end must pass quietly and make no folder.
  recording_sessions::end_dictation(app, 1, "x", "x");
  EXPECT_FALSE(fs::exists(data.path() / "recordings"));
  EXPECT_TRUE(app.events_named("recordings-changed").empty());
}

}  // namespace
