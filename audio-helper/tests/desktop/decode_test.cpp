// decode with the real media libraries, on files made at test time: every format people import
// gives a 16 kHz mono 16-bit WAV of the first audio track; a file cut short fails; playlists,
// concatenation scripts and text are refused without any other file being opened.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>

#include "audio-helper/tests/desktop/media_files.hpp"

namespace {

using helper_test::kHelper;
using helper_test::run;
using helper_test::tone_power;

TEST(DecodeFiles, EveryImportedFormatGivesTheFirstAudioTrackAt16kMono) {
  struct Case {
    const char* name;
    int rate, channels;
    std::vector<int> hz;
    bool video;
  } cases[] = {
      {"a.wav", 44100, 2, {440}, false},  {"a.mp3", 44100, 2, {440}, false}, {"a.m4a", 48000, 1, {440}, false},
      {"a.ogg", 44100, 2, {440}, false},  {"a.flac", 96000, 2, {440}, false},
      // A video with two audio streams: the first one is decoded.
      {"v.mkv", 48000, 2, {440, 1000}, true}, {"v.mp4", 48000, 2, {440, 1000}, true},
  };
  wav_files::Folder dir;
  for (const auto& c : cases) {
    auto in = dir / c.name;
    helper_test::make_media(in, 3.0, c.rate, c.channels, c.hz, c.video);
    auto out = dir / (std::string(c.name) + ".wav");
    auto r = run({kHelper, "decode", in, out});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    auto reader = mivona::wav::Reader::open(out);
    ASSERT_TRUE(reader.ok()) << c.name;
    EXPECT_EQ((*reader)->format().sample_rate, 16000u) << c.name;
    EXPECT_EQ((*reader)->format().channels, 1) << c.name;
    EXPECT_EQ((*reader)->format().bits, 16) << c.name;
    auto s = helper_test::wav_samples(out);
    // Lossy encoders pad the start and end by up to a few frames.
    EXPECT_NEAR(double(s.size()) / 16000, 3.0, 0.1) << c.name;
    ASSERT_GT(s.size(), 16000u);
    const float* mid = s.data() + s.size() / 2 - 8000;
    EXPECT_GT(tone_power(mid, 16000, 440), 0.05) << c.name;
    EXPECT_LT(tone_power(mid, 16000, 1000), 0.001) << c.name;
  }
}

TEST(DecodeFiles, ReplacesAnExistingOutput) {
  wav_files::Folder dir;
  helper_test::make_media(dir / "a.flac", 1.0, 16000, 1, {440});
  wav_files::write(dir / "out.wav", std::vector<uint8_t>(100000, 'x'));
  ASSERT_EQ(run({kHelper, "decode", dir / "a.flac", dir / "out.wav"}).status, 0);
  EXPECT_EQ(helper_test::wav_samples(dir / "out.wav").size(), 16000u);
}

TEST(DecodeFiles, FileCutShortFailsInsteadOfGivingATruncatedTrack) {
  wav_files::Folder dir;
  for (const char* name : {"long.flac", "long.mp3"}) {
    auto path = dir / name;
    helper_test::make_media(path, 4.0, 44100, 2, {440});
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 4 / 10);
    auto r = run({kHelper, "decode", path, dir / "out.wav"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err.rfind("mivona-audio: couldn't decode " + path + ": the file ends early", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// A WAV states its length and rate in its header: a file that holds less than it states, a
// rate no audio has, or no samples at all fails with what is wrong instead of passing a part
// (or nothing, or a flood) off as the track. What does hold what it says decodes whole.
TEST(DecodeFiles, AWavThatLiesAboutItselfFailsWithWhatIsWrong) {
  auto tone = [](double seconds, uint32_t rate) {
    std::vector<float> s(size_t(seconds * rate));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / rate));
    return s;
  };
  auto with_size = [](uint32_t stated) {
    wav_files::Shape shape;
    shape.data_size = stated;
    return shape;
  };
  auto cut = [](std::vector<uint8_t> bytes, double kept) {
    const size_t header = 44;
    bytes.resize(header + size_t(double(bytes.size() - header) * kept) / 2 * 2);
    return bytes;
  };
  wav_files::Shape one_hertz;
  one_hertz.rate = 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string failure;  // after "mivona-audio: "; empty: decodes
    size_t samples;       // decoded when it succeeds
  };
  const Case cases[] = {
      {"whole", wav_files::bytes({}, tone(2, 16000)), "", 32000},
      {"length unstated, as a writer streaming to a pipe leaves it", wav_files::bytes(with_size(0xFFFFFFFFu), tone(1, 16000)),
       "", 16000},
      {"cut to a tenth", cut(wav_files::bytes({}, tone(10, 16000)), 0.1),
       "couldn't decode {}: the file ends early, after 1.0 of 10.0 seconds", 0},
      {"4 GB stated, 1 s there", wav_files::bytes(with_size(0xF0000000u), tone(1, 16000)),
       "couldn't decode {}: the file ends early, after 1.0 of 125829.1 seconds", 0},
      {"a rate of 1 Hz", wav_files::bytes(one_hertz, std::vector<float>(4096, 0.25f)),
       "couldn't decode {}: its sample rate of 1 Hz is not one audio has", 0},
      {"no samples", wav_files::bytes({}, {}), "no audio in {}: its audio track is empty", 0},
  };
  wav_files::Folder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = dir / "in.wav";
    auto out = dir / "out.wav";
    wav_files::write(in, c.bytes);
    auto r = run({kHelper, "decode", in, out});
    if (c.failure.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(helper_test::wav_samples(out).size(), c.samples);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mivona-audio: " + fmt::format(fmt::runtime(c.failure), in) + "\n");
    EXPECT_LT(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0, 1u << 20);
  }
}

// Files opened while `body` runs, among those watched.
template <class F>
std::vector<std::string> opened_during(const std::vector<std::string>& watched, F body) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::map<int, std::string> names;
  for (const auto& w : watched) names[::inotify_add_watch(fd, w.c_str(), IN_OPEN)] = w;
  body();
  std::vector<std::string> opened;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      opened.push_back(names[reinterpret_cast<inotify_event*>(p)->wd]);
  ::close(fd);
  return opened;
}

TEST(DecodeFiles, PlaylistsScriptsAndTextAreRefusedWithoutOpeningAnyOtherFile) {
  wav_files::Folder dir;
  auto target = dir / "target.wav";
  helper_test::make_media(target, 1.0, 16000, 1, {440});
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + target + "\n#EXT-X-ENDLIST\n"},
      {"playlist-url.m4a", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:" + target + "\n#EXT-X-ENDLIST\n"},
      {"concat.mp4", "ffconcat version 1.0\nfile " + target + "\n"},
      {"notes.txt", "just some text\n"},
  };
  for (const auto& c : cases) {
    auto in = dir / c.name;
    std::ofstream(in) << c.text;
    helper_test::Ran r;
    auto opened = opened_during({target}, [&] { r = run({kHelper, "decode", in, dir / "out.wav"}); });
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "mivona-audio: no audio track in " + in + "\n");
    EXPECT_TRUE(opened.empty()) << c.name << " opened " << opened.front();
  }
}

// The input is opened the data folder's one way: never through a link, never waiting on a
// FIFO or a device; whatever isn't a regular file gives a clear line and no output.
TEST(DecodeFiles, AnInputThatIsNoRegularFileGivesAClearLine) {
  wav_files::Folder dir;
  helper_test::make_media(dir / "song.mp3", 1.0, 44100, 1, {440}, false);
  std::filesystem::create_symlink(dir / "song.mp3", dir / "link.mp3");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.mp3");
  ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
  struct Case {
    std::string input;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "missing.mp3", "No such file or directory"},
      {dir.path.string(), "Is a directory"},
      {dir / "fifo.mp3", "not a regular file"},
      {dir / "link.mp3", "Too many levels of symbolic links"},
      {dir / "zero.mp3", "Too many levels of symbolic links"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = run({kHelper, "decode", c.input, dir / "out.wav"});
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, "mivona-audio: couldn't read " + c.input + ": " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << c.input;
  }
  // export takes the recording's tracks the same way.
  auto r = run({kHelper, "export", dir / "out.m4a", dir / "fifo.mp3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mivona-audio: couldn't read " + dir / "fifo.mp3" + ": not a regular file\n");
}

}  // namespace
