#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/pipeline.hpp"
#include "core/recordings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using recordings::Kind;
using stores_test::read_file;
using stores_test::write_file;

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
int16_t i16_at(const std::string& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::vector<float> floats_of(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A data directory with the recordings state, the fakes and an attached engine page.
struct Sessions {
  stores_test::TempDir data;
  stores_test::TempDir resources;
  platform::fake::FakeApp app{platform::Paths{data.path(), resources.path(), {}, {}}};
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  std::shared_ptr<recordings::Recordings> state = std::make_shared<recordings::Recordings>(clock);
  std::shared_ptr<platform::fake::FakeChannel> engine = std::make_shared<platform::fake::FakeChannel>();
  platform::fake::Fakes fakes;

  explicit Sessions(bool attach = true) {
    fakes = platform::fake::install_fakes(app);
    app.manage(state);
    app.manage(std::make_shared<pipeline::Pipeline>());
    if (attach) pipeline::attach(app, engine);
    clock->release();  // the tap's start check doesn't wait in these tests
  }
  ~Sessions() { recordings::stop_all(app); }

  fs::path dir(const std::string& id) const { return data.path() / "recordings" / id; }
  size_t stored() const {
    fs::path root = data.path() / "recordings";
    if (!fs::exists(root)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }
  std::vector<std::string> engine_types() const {
    std::vector<std::string> out;
    for (const auto& m : engine->json_messages()) out.push_back(m.value("type", ""));
    return out;
  }
  // The audio helper is the scripted stand-in, playing these lines (see helper_standin.cpp).
  void audio_helper(const std::vector<std::string>& script) {
    fs::create_symlink(MIVONA_FIXTURE_DIR "/helper_standin", resources.path() / "mivona-audio");
    std::ofstream out(resources.path() / "mivona-audio.script");
    for (const auto& l : script) out << l << "\n";
  }
  // One 100 ms chunk of this level through the microphone.
  void speak(float level) {
    ASSERT_TRUE(fakes.microphone->deliver_f32(std::vector<float>(1600, level)));
  }
};

// A WAV of our header form with `data_size` in its header and these 16-bit samples after it.
std::string wav_bytes(uint32_t data_size, const std::vector<int16_t>& samples, std::string extra_chunk = {}) {
  std::string s = "RIFF" + le32(0) + "WAVE" + extra_chunk + "fmt " + le32(16);
  s += std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
  s += "data" + le32(data_size);
  for (int16_t v : samples) s += std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
  return s;
}

TEST(TrackFile, SamplesAreCutTowardZeroAndTheFinishedHeaderCountsThem) {
  stores_test::TempDir dir;
  auto wav = recordings::Wav::create(dir.path() / "you.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(fs::file_size(dir.path() / "you.wav"), 44u);
  ASSERT_TRUE((*wav)->write(std::vector<float>{1.5f, -2.0f, NAN, 0.25f, 0.5f, -1.0f}));
  ASSERT_TRUE((*wav)->write(std::vector<float>(16000 - 6, 0.0f)));
  ASSERT_TRUE((*wav)->finish());
  std::string bytes = read_file(dir.path() / "you.wav");
  ASSERT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(u32_at(bytes, 4), 32036u);
  EXPECT_EQ(u32_at(bytes, 40), 32000u);
  const int16_t expected[] = {32767, -32767, 0, 8191, 16383, -32767};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(i16_at(bytes, 44 + 2 * i), expected[i]) << "sample " << i;
}

TEST(TrackFile, WhereTheSamplesLieIsFoundFromTheHeaderOrTheFileLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> samples;  // none: "no audio in the file"
  };
  std::vector<int16_t> three(3, 7);
  std::string odd_list = "LIST" + le32(3) + "abc" + std::string(1, '\0');
  const Case cases[] = {
      {"finished", wav_bytes(6, three), 3},
      {"never finished: read to the end", wav_bytes(0, std::vector<int16_t>(1600, 1)) + "x", 1600},
      {"the long form: read to the end", wav_bytes(0xFFFFFFFF, three), 3},
      {"size past the end", wav_bytes(1000, three), 3},
      {"size shorter than the file", wav_bytes(2, three), 1},
      {"an odd chunk and its pad byte skipped", wav_bytes(6, three, odd_list), 3},
      {"only the RIFF header", "RIFF" + le32(0) + "WAVE", std::nullopt},
  };
  stores_test::TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir.path() / "t.wav";
    write_file(file, c.bytes);
    auto n = recordings::wav_samples(file);
    if (c.samples) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().full();
      EXPECT_EQ(*n, *c.samples) << c.name;
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().outer(), "no audio in the file") << c.name;
    }
  }
}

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
  fs::resize_file(file, 44 + uint64_t{0x80000001} * 2);

  recordings::repair_unfinished(s.app);

  std::string head;
  {
    std::ifstream in(file, std::ios::binary);
    head.resize(44);
    in.read(head.data(), 44);
  }
  EXPECT_EQ(u32_at(head, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(head, 40), 0xFFFFFFFFu);
  auto n = recordings::wav_samples(file);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, uint64_t{0x80000001});
}

TEST(TrackReading, RangesAreBoundedAndNeverWrapAndOnlyTracksOfStoredRecordingsAreRead) {
  Sessions s;
  write_file(s.dir("1733900000000") / "you.wav", wav_bytes(0, {32767, -32768, 16384, 1}));
  struct Case {
    const char* name;
    std::string id, track;
    uint64_t from, count;
    std::optional<std::vector<float>> floats;  // none: refused
    std::string error = {};
  };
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
    auto got = recordings::read_track(s.app, c.id, c.track, c.from, c.count);
    if (c.floats) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full();
      EXPECT_EQ(floats_of(*got), *c.floats) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().outer(), c.error) << c.name;
      }
    }
  }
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
  write_file(s.dir(crashed.id) / "you.wav", wav_bytes(0, std::vector<int16_t>(5, 3)) + "x");
  write_file(s.dir(crashed.id) / "others.wav", wav_bytes(0, std::vector<int16_t>(2, 3)));
  recordings::RecordingInfo done = crashed;
  done.id = "1733900001000";
  done.ended_at = 1733900002000;
  std::string kept = wav_bytes(0, std::vector<int16_t>(4, 3));
  write_file(s.dir(done.id) / "recording.json", recordings::pretty(done));
  write_file(s.dir(done.id) / "you.wav", kept);

  recordings::repair_unfinished(s.app);

  std::string you = read_file(s.dir(crashed.id) / "you.wav");
  EXPECT_EQ(u32_at(you, 4), 36u + 10u);
  EXPECT_EQ(u32_at(you, 40), 10u) << "the odd last byte isn't a sample";
  std::string others = read_file(s.dir(crashed.id) / "others.wav");
  EXPECT_EQ(u32_at(others, 40), 4u);
  EXPECT_EQ(read_file(s.dir(done.id) / "you.wav"), kept);
}

TEST(TrackSink, AMeetingsMicrophoneRecordsZerosWhileAnAsideRunsOrTheCallIsMuted) {
  Sessions s;
  fs::create_directories(s.dir("1"));
  auto asides = std::make_shared<std::atomic<int>>(0);
  struct Step {
    int asides;
    bool muted;
    bool silenced;
  };
  const Step steps[] = {{0, false, false}, {1, false, true}, {0, true, true}, {0, false, false}};
  {
    auto sink = recordings::TrackSink::create(s.app, s.dir("1"), recordings::Track::you(), 7, asides);
    ASSERT_TRUE(sink);
    for (const auto& step : steps) {
      asides->store(step.asides);
      recordings::CALL_MUTED.store(step.muted);
      (*sink)->audio(std::vector<float>(4, 0.5f));
    }
    recordings::CALL_MUTED.store(false);
  }
  std::string bytes = read_file(s.dir("1") / "you.wav");
  ASSERT_EQ(bytes.size(), 44u + 4 * 4 * 2);
  EXPECT_EQ(u32_at(bytes, 40), 32u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(i16_at(bytes, 44 + 8 * i), steps[i].silenced ? 0 : 16383) << "chunk " << i;
  auto frames = s.engine->messages();
  ASSERT_EQ(frames.size(), 4u) << "every chunk reaches the engine page, zeros included";
}

TEST(RecordingSessions, StartingAndStoppingEachKind) {
  struct Case {
    Kind kind;
    std::string title;
    size_t engine_tracks;
  };
  const Case cases[] = {{Kind::note, "Voice note", 1}, {Kind::meeting, "Meeting", 2}};
  for (const auto& c : cases) {
    Sessions s;
    stores_test::LogCapture log({"recordings"});
    stores_test::LogCapture sent({"analytics"});
    ASSERT_TRUE(recordings::start(s.app, c.kind));
    auto running = recordings::active(s.app, c.kind);
    ASSERT_TRUE(running) << c.title;
    EXPECT_EQ(running->title, c.title);
    // Without the audio helper a meeting records the microphone alone.
    ASSERT_EQ(running->tracks.size(), 1u);
    auto start_msg = s.engine->json_messages().at(0);
    EXPECT_EQ(start_msg["type"], "recordingStart");
    EXPECT_EQ(start_msg["tracks"].size(), c.engine_tracks);
    auto stored = recordings::load_info(s.dir(running->id));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->ended_at);

    s.speak(0.5f);
    recordings::stop(s.app, running->id);
    EXPECT_FALSE(recordings::active(s.app, c.kind));
    stored = recordings::load_info(s.dir(running->id));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->ended_at);
    std::string you = read_file(s.dir(running->id) / "you.wav");
    EXPECT_EQ(u32_at(you, 40), you.size() - 44) << "stop finishes the microphone's file";
    EXPECT_EQ(s.engine_types().back(), "recordingStop");
    // The usage event names its length in whole seconds "duration_s", as every event does.
    std::optional<Json> finished;
    const std::string prefix = "debug analytics: event recording finished ";
    for (const auto& l : sent.lines())
      if (l.rfind(prefix, 0) == 0) finished = Json::parse(l.substr(prefix.size()), nullptr, false);
    ASSERT_TRUE(finished) << c.title;
    EXPECT_EQ(finished->value("duration_s", Json()), Json(0)) << finished->dump();
    EXPECT_FALSE(finished->contains("duration")) << finished->dump();
    if (c.kind == Kind::meeting) {
      bool warned = false;
      for (const auto& l : log.lines()) warned |= l.rfind("warning recording without the other side: ", 0) == 0;
      EXPECT_TRUE(warned);
    }
  }
}

TEST(RecordingSessions, RefusedStartsLeaveNothingBehind) {
  {
    Sessions s;
    auto started = recordings::start(s.app, Kind::dictation);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outer(), "dictations are recorded by the dictation itself");
    EXPECT_EQ(s.stored(), 0u);
  }
  {
    Sessions s(/*attach=*/false);
    auto started = recordings::start(s.app, Kind::note);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outer(), "speech engine isn't running");
    EXPECT_EQ(s.stored(), 0u);
  }
  {
    Sessions s;
    s.fakes.microphone->set_options({.has_device = false});
    auto started = recordings::start(s.app, Kind::note);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outer(), "couldn't open the microphone");
    EXPECT_EQ(s.stored(), 0u);
    EXPECT_EQ(s.engine_types(), (std::vector<std::string>{"recordingStart", "recordingStop"}));
  }
}

TEST(RecordingSessions, ASecondStartOfARunningKindChangesNothingEvenWhenStartsRace) {
  Sessions s;
  ASSERT_TRUE(recordings::start(s.app, Kind::meeting));
  auto first = recordings::active(s.app, Kind::meeting);
  ASSERT_TRUE(recordings::start(s.app, Kind::meeting));
  EXPECT_EQ(recordings::active(s.app, Kind::meeting)->id, first->id);

  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) starts.emplace_back([&] { EXPECT_TRUE(recordings::start(s.app, Kind::note)); });
  for (auto& t : starts) t.join();
  {
    std::lock_guard l(s.state->sessions_mutex);
    EXPECT_EQ(s.state->sessions.size(), 2u) << "one meeting and one note, however the starts met";
  }
  EXPECT_EQ(s.stored(), 2u) << "an undone start removes its directory";
}

TEST(RecordingSessions, AnAsideSilencesOnlyTheMeetingItWasMadeIn) {
  Sessions s;
  ASSERT_TRUE(recordings::start(s.app, Kind::meeting));
  auto meeting = *recordings::active(s.app, Kind::meeting);
  ASSERT_TRUE(recordings::start(s.app, Kind::note));
  auto note = *recordings::active(s.app, Kind::note);
  EXPECT_EQ(note.during, meeting.id);
  EXPECT_EQ(note.title, "Voice note");

  auto asides_of = [&](const std::string& id) {
    std::lock_guard l(s.state->sessions_mutex);
    for (const auto& session : s.state->sessions)
      if (session.info.id == id) return session.asides ? session.asides->load() : -1;
    return -2;
  };
  EXPECT_EQ(asides_of(meeting.id), 1);

  // The meeting ends while its aside runs; a new meeting is not the aside's meeting.
  recordings::stop(s.app, meeting.id);
  s.clock->advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(recordings::start(s.app, Kind::meeting));
  auto second = *recordings::active(s.app, Kind::meeting);
  EXPECT_EQ(asides_of(second.id), 0);
  recordings::stop(s.app, note.id);
  recordings::stop(s.app, second.id);
}

TEST(RecordingSessions, StoppingAnIdThatIsNotRunningChangesNothingAndIsLogged) {
  Sessions s;
  stores_test::LogCapture log({"recordings"});
  ASSERT_TRUE(recordings::start(s.app, Kind::note));
  auto note = *recordings::active(s.app, Kind::note);
  const size_t messages = s.engine->messages().size();
  recordings::stop(s.app, "1");
  EXPECT_TRUE(recordings::active(s.app, Kind::note));
  EXPECT_EQ(s.engine->messages().size(), messages);
  EXPECT_TRUE(log.has("info no running recording 1 to stop"));
  recordings::stop(s.app, note.id);
  recordings::stop(s.app, note.id);  // a second stop finds nothing
}

TEST(RecordingSessions, StopAllStopsEveryRunningRecordingInTheOrderStarted) {
  Sessions s;
  ASSERT_TRUE(recordings::start(s.app, Kind::meeting));
  ASSERT_TRUE(recordings::start(s.app, Kind::note));
  recordings::stop_all(s.app);
  EXPECT_FALSE(recordings::active(s.app, Kind::meeting));
  EXPECT_FALSE(recordings::active(s.app, Kind::note));
  auto types = s.engine_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "recordingStop"), 2);
}

TEST(RecordingSessions, AMeetingTapsTheOtherSideAndKeepsWhatTheHelperWritesOnceItsInputEnds) {
  Sessions s;
  // 200 ms while the meeting runs, then 100 ms more once the stop closed its input.
  s.audio_helper({"samples 3200 0.25", "wait-input", "samples 1600 0.5", "exit 0"});
  ASSERT_TRUE(recordings::start(s.app, Kind::meeting));
  auto meeting = *recordings::active(s.app, Kind::meeting);
  ASSERT_EQ(meeting.tracks.size(), 2u);
  EXPECT_EQ(meeting.tracks[1].id, "others");
  recordings::stop(s.app, meeting.id);
  // Read once the helper has been reaped: it writes its arguments when it starts, which may
  // come after the meeting has started.
  EXPECT_EQ(stores_test::read_file(s.resources.path() / "mivona-audio.args"), "tap\n" + std::to_string(::getpid()) + "\n");

  std::string others = read_file(s.dir(meeting.id) / "others.wav");
  ASSERT_EQ(others.size(), 44u + 2 * 4800);
  EXPECT_EQ(u32_at(others, 40), 2u * 4800) << "the reader finished the file";
  EXPECT_EQ(i16_at(others, 44), 8191);
  EXPECT_EQ(i16_at(others, 44 + 2 * 4799), 16383) << "the audio written after the input ended is kept";
  auto stored = recordings::load_info(s.dir(meeting.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tracks.size(), 2u);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the helper was reaped";
}

TEST(SystemAudioTrack, AHelperWhoseTrackCantBeWrittenIsKilledAndReaped) {
  Sessions s;
  stores_test::LogCapture log({"recordings"});
  s.audio_helper({"hang"});
  // A directory where the track's file should go: the file can't be created.
  fs::create_directories(s.data.path() / "rec" / "others.wav");
  auto tap = recordings::tap_system_audio(s.app, s.data.path() / "rec", {"others", "Others", recordings::Source::system_audio}, 9);
  EXPECT_FALSE(tap);
  bool warned = false;
  for (const auto& l : log.lines()) warned |= l.rfind("warning recording without the other side: ", 0) == 0;
  EXPECT_TRUE(warned);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the helper was killed and reaped";
}

}  // namespace
