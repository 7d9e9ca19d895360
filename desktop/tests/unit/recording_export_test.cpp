#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/helpers.hpp"
#include "base/wav.hpp"
#include "core/recording_media.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using recordings::RecordingInfo;
using recordings::Track;
using stores_test::mode_of;

// A store whose temporary folder is its own (so leftovers show) and whose "mivona-audio" is
// either the real helper of this build or the scripted stand-in.
struct ExportStore {
  stores_test::TempDir data;
  stores_test::TempDir tmp;
  stores_test::TempDir resources;
  platform::fake::FakeApp app;
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  std::string saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

  // resource_dir() runs while the application is being constructed and reads the resources member,
  // which is why the temporary folders are declared before the application.
  explicit ExportStore(bool real_helper) : app(platform::Paths{data.path(), resource_dir(real_helper), {}, {}}) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
  }
  ~ExportStore() {
    // An empty saved value stands for a variable that wasn't set, so it's removed again rather
    // than left pointing at a deleted folder.
    if (saved_tmpdir.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    clock->release();
  }

  fs::path resource_dir(bool real_helper) {
    if (real_helper) return fs::path(MIVONA_BINARY_DIR) / "desktop" / "resources";
    return resources.path();
  }
  // The stand-in plays these lines as the helper.
  void script(const std::vector<std::string>& lines) {
    // create_symlink throws if the link exists, so a store can be scripted once.
    fs::create_symlink(MIVONA_FIXTURE_DIR "/helper_standin", resources.path() / "mivona-audio");
    std::ofstream out((resources.path() / "mivona-audio.script").string());
    for (const auto& l : lines) out << l << "\n";
  }
  std::string helper_args() const { return stores_test::read_file(resources.path() / "mivona-audio.args"); }

  fs::path dir(const std::string& id) const { return data.path() / "recordings" / id; }
  void put(const RecordingInfo& info) { stores_test::write_file(dir(info.id) / "recording.json", recordings::pretty(info)); }
  // A track file of `seconds` of a tone.
  void put_wav(const std::string& id, const std::string& track, double seconds) {
    auto wav = mivona::wav::Writer::create(dir(id) / (track + ".wav"));
    ASSERT_TRUE(wav.ok()) << wav.error().full();
    // 16000 samples a second in one channel: 0.1 s gives 1600 samples, 2 s gives 32000. The tone
    // is 440 Hz at 0.3 of full scale, well clear of clipping when two tracks are added.
    std::vector<float> samples(size_t(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 16000));
    ASSERT_TRUE((*wav)->write(samples).ok());
    ASSERT_TRUE((*wav)->finish().ok());
  }
  // What the temporary folder holds.
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    return out;
  }
};

// A finished meeting of 60 s with two tracks in stored order, "you" then "others". It describes
// the tracks without making their files, so a test decides which of them exist.
RecordingInfo meeting(const std::string& id) {
  RecordingInfo r;
  r.id = id;
  r.kind = recordings::Kind::meeting;
  r.title = "Standup";
  r.started_at = 1733900000000;
  r.ended_at = 1733900060000;
  r.tracks = {Track::you(), Track{"others", "Others", recordings::Source::system_audio}};
  return r;
}

// Frames of a 16-bit mono WAV file, from its size.
double wav_seconds(const fs::path& file) { return double(fs::file_size(file) - 44) / 2.0 / 16000.0; }

TEST(RecordingExport, TracksAreMixedIntoOneM4aAsLongAsTheLongestInAPrivateFolderThatGoesAfterUse) {
  ExportStore s(true);
  // Checked first, so a build without the helper fails here with a clear reason and not with an
  // export error.
  ASSERT_TRUE(fs::exists(fs::path(MIVONA_BINARY_DIR) / "desktop" / "resources" / "mivona-audio"));
  const std::string id = "1733900000000-2";
  s.put(meeting(id));
  s.put_wav(id, "you", 1.0);
  s.put_wav(id, "others", 2.0);

  // Kept outside the block, to look for the folder after the export object that owns it has been
  // destroyed.
  fs::path folder;
  {
    auto exported = recording_media::export_audio(s.app, id);
    ASSERT_TRUE(exported.ok()) << exported.error().full();
    const fs::path file = (*exported)->file();
    folder = file.parent_path();
    EXPECT_EQ(folder.parent_path(), s.tmp.path());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(file.filename().string(), "mivona-" + id + "-" + std::to_string(s.clock->wall_ms()) + ".m4a");
    // Nothing else lies beside the result, such as an intermediate file of the mix.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Decoded again, it lasts as long as the longer track (AAC pads by a frame or so).
    const fs::path back = s.data.path() / "back.wav";
    // Decodes into the data folder, because the temporary folder has to be empty at the end.
    ASSERT_TRUE(helpers::run_audio(s.app, {"decode", file.string(), back.string()}).ok());
    // The tolerance is 1600 samples, room for an AAC frame of 1024. Tracks joined end to end would
    // last 3 s, and a mix cut to the shorter one 1 s.
    EXPECT_NEAR(wav_seconds(back), 2.0, 0.1);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(s.tmp_entries().empty());
  // The recording itself is untouched.
  EXPECT_EQ(stores_test::read_file(s.dir(id) / "recording.json"), recordings::pretty(meeting(id)));
}

TEST(RecordingExport, OnlyTrackFilesThatAreThereAndAreNoLinksGoToTheHelperInStoredOrder) {
  ExportStore s(false);
  s.script({"exit 0"});
  const std::string id = "1733900000000";
  RecordingInfo r = meeting(id);
  // From the recording's folder this id leads two levels up, to "escape.wav" in the data folder.
  // That file is created below, so it's left out for its path and not for being missing.
  r.tracks.push_back(Track{"../../escape", "Out", recordings::Source::upload});
  r.tracks.push_back(Track{"linked", "Linked", recordings::Source::upload});
  s.put(r);
  s.put_wav(id, "you", 0.1);  // "others" is missing
  stores_test::write_file(s.data.path() / "escape.wav", "x");
  // The link points to a good WAV file, so being a link is the sole reason to leave it out.
  fs::create_symlink(s.dir(id) / "you.wav", s.dir(id) / "linked.wav");

  auto exported = recording_media::export_audio(s.app, id);
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  // Compares the whole argument list: the subcommand, the output file, then the one track that
  // remains.
  EXPECT_EQ(s.helper_args(), "export\n" + (*exported)->file().string() + "\n" + (s.dir(id) / "you.wav").string() + "\n");
}

TEST(RecordingExport, EveryFailureHasItsTextAndLeavesNoFile) {
  struct Case {
    std::string name;
    std::vector<std::string> script;  // empty: the helper is never reached
    std::function<void(ExportStore&, const std::string&)> arrange;
    std::string error;
    bool helper_started;
  };
  // The first two cases are refused before the helper starts, although its script would succeed;
  // in the last two the helper itself fails.
  const std::vector<Case> cases = {
      {"the recording is still running", {"exit 0"},
       [](ExportStore& s, const std::string& id) {
         s.put(meeting(id));
         s.put_wav(id, "you", 0.1);
         // The list of running sessions is shared between threads, so it's changed under its mutex
         // even here. An entry with nothing but its record is enough to make the recording count
         // as running.
         std::lock_guard l(s.app.state<recording_sessions::Sessions>().sessions_mutex);
         s.app.state<recording_sessions::Sessions>().sessions.push_back({meeting(id)});
       },
       "it's still being recorded", false},
      {"no track file is left", {"exit 0"}, [](ExportStore& s, const std::string& id) { s.put(meeting(id)); },
       "its audio is gone", false},
      {"the helper fails with its line",
       {"err mivona-audio: tracks have different sample rates", "exit 1"},
       [](ExportStore& s, const std::string& id) {
         s.put(meeting(id));
         s.put_wav(id, "you", 0.1);
       },
       "couldn't prepare the audio: mivona-audio: tracks have different sample rates", true},
      {"the helper fails silently", {"exit 1"},
       [](ExportStore& s, const std::string& id) {
         s.put(meeting(id));
         s.put_wav(id, "you", 0.1);
       },
       "couldn't prepare the audio: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the argument file of an earlier helper can't be taken for this
    // one's.
    ExportStore s(false);
    s.script(c.script);
    const std::string id = "1733900000000";
    c.arrange(s, id);
    auto exported = recording_media::export_audio(s.app, id);
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().full(), c.error);
    EXPECT_EQ(fs::exists(s.resources.path() / "mivona-audio.args"), c.helper_started);
    // The folder made for the result has to go on failure too, also when the helper had already
    // started.
    EXPECT_TRUE(s.tmp_entries().empty());
  }
}

TEST(RecordingExport, AnIdOutsideTheStoreIsRefusedBeforeAnythingIsRead) {
  ExportStore s(false);
  s.script({"exit 0"});
  // The first id would lead out of the recordings folder, the second isn't a number, and the empty
  // one would name the recordings folder itself.
  for (const char* id : {"../1733900000000", "abc", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(recording_media::export_audio(s.app, id).ok());
  }
  EXPECT_FALSE(fs::exists(s.resources.path() / "mivona-audio.args"));
  EXPECT_TRUE(s.tmp_entries().empty());
}

}  // namespace
