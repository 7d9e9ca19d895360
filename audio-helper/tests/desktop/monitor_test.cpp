// monitor against the real sound server: recorders started and stopped by the test come and
// go in its lines with their pid and identity, one entry per process, byte for byte.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <fmt/format.h>

#include "audio-helper/tests/desktop/sound_server.hpp"

namespace {

using helper_test::Child;
using helper_test::kHelper;

// The lines printed so far.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  size_t at = 0, nl;
  while ((nl = out.find('\n', at)) != std::string::npos) {
    v.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

bool last_line_is(Child& monitor, const std::string& want) {
  return monitor.out_until([&](const std::string& out) {
    auto v = lines(out);
    return !v.empty() && v.back() == want;
  });
}

// A recording stream of this test process itself.
struct OwnRecorder {
  pa_simple* s = nullptr;
  explicit OwnRecorder(const std::string& source) {
    pa_sample_spec ss{PA_SAMPLE_S16LE, 16000, 1};
    int error = 0;
    s = pa_simple_new(nullptr, "monitor test", PA_STREAM_RECORD, source.c_str(), "test recording", &ss, nullptr,
                      nullptr, &error);
  }
  ~OwnRecorder() {
    if (s) pa_simple_free(s);
  }
};

TEST(MonitorOnSoundServer, RecordersComeAndGoWithPidAndIdentityOncePerProcess) {
  SKIP_WITHOUT_SOUND_SERVER();
  helper_test::TestInput mic("mivona_test_mic");
  ASSERT_TRUE(mic.ok());

  Child monitor({kHelper, "monitor", "ignored", "words"});
  ASSERT_TRUE(last_line_is(monitor, R"({"inputs":[]})")) << monitor.out() << monitor.err();
  EXPECT_EQ(monitor.out(), "{\"inputs\":[]}\n");  // printed once, not once a second

  // A recorder that names itself, and one that records what the output plays (not an input).
  Child named({helper_test::program("parec"), "-d", mic.name()}, {"PULSE_PROP=application.id=org.mivona.TestRecorder"});
  Child of_output({helper_test::program("parec"), "-d", "spk.monitor"});
  std::string one = fmt::format(R"({{"inputs":[{{"pid":{},"bundle":"org.mivona.TestRecorder"}}]}})", named.pid());
  ASSERT_TRUE(last_line_is(monitor, one)) << monitor.out();

  // Two streams of one process (this test) fold into one entry named by its executable.
  {
    OwnRecorder first(mic.name()), second(mic.name());
    ASSERT_TRUE(first.s && second.s);
    std::string mine = fmt::format(R"({{"pid":{},"bundle":"audio_helper_desktop_tests"}})", ::getpid());
    std::string theirs = fmt::format(R"({{"pid":{},"bundle":"org.mivona.TestRecorder"}})", named.pid());
    std::string both = ::getpid() < named.pid() ? R"({"inputs":[)" + mine + "," + theirs + "]}"
                                                : R"({"inputs":[)" + theirs + "," + mine + "]}";
    EXPECT_TRUE(last_line_is(monitor, both)) << monitor.out();
  }
  EXPECT_TRUE(last_line_is(monitor, one)) << monitor.out();

  named.signal(SIGTERM);
  named.wait();
  EXPECT_TRUE(last_line_is(monitor, R"({"inputs":[]})")) << monitor.out();
  for (const auto& l : lines(monitor.out())) EXPECT_EQ(l.find(std::to_string(of_output.pid())), std::string::npos);

  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 128 + SIGTERM);
  EXPECT_EQ(monitor.err(), "");
}

}  // namespace
