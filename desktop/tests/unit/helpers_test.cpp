#include "core/helpers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/app/fake/fake_app.hpp"
#include "stores_support.hpp"

namespace {

using helpers::AudioRun;
using platform::fake::FakeApp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks about any child without waiting. With WNOHANG the call gives 0 while a child still runs and
// a process id for one that has ended but wasn't reaped; only -1 with ECHILD means there is none.
// errno is cleared first so that an old value can't pass for the answer. It covers the whole
// process, so a child left by an earlier test would show up too.
bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A resource directory whose "mivona-audio" is the scripted stand-in: it records the
// arguments it was started with and plays the script's lines.
struct StandinHelper {
  // Declared before app, because members are initialised in this order and app takes its resource
  // directory from it.
  stores_test::TempDir dir;
  FakeApp app{platform::Paths{.resource_dir = dir.path()}};

  explicit StandinHelper(const std::vector<std::string>& script) {
    fs::create_symlink(MIVONA_FIXTURE_DIR "/helper_standin", program());
    // The script lies beside the link and under its name, so each temporary directory has its own.
    // It is complete when the constructor returns, before a test can start the helper.
    std::ofstream out(program().string() + ".script");
    for (const auto& l : script) out << l << "\n";
  }
  fs::path program() const { return dir.path() / "mivona-audio"; }
  // One argument on each line, as in "tap\n1234\n". The child writes the file, so read it after
  // the helper has answered or ended.
  std::string args() const { return stores_test::read_file(program().string() + ".args"); }
};

TEST(AudioHelper, MonitorLinesArriveInOrderAndStopEndsTheHelper) {
  StandinHelper helper({R"(out {"inputs":[]})", R"(out {"inputs":[{"pid":42,"bundle":"us.zoom.xos"}]})", "hang"});
  auto run = AudioRun::start(helper.app, {"monitor"});
  ASSERT_TRUE(run.ok()) << run.error().full();
  auto& monitor = **run;
  EXPECT_EQ(monitor.read_line().value(), std::optional<std::string>(R"({"inputs":[]})"));
  EXPECT_EQ(monitor.read_line().value(),
            std::optional<std::string>(R"({"inputs":[{"pid":42,"bundle":"us.zoom.xos"}]})"));
  EXPECT_EQ(helper.args(), "monitor\n");
  EXPECT_TRUE(monitor.running());
  // It never ends by itself: SIGTERM, which stop sends, is its normal end.
  EXPECT_TRUE(monitor.stop().ok());
  EXPECT_FALSE(monitor.running());
  // After the end a read still succeeds and gives no line, which tells the end of output from a
  // failed read.
  EXPECT_EQ(monitor.read_line().value(), std::nullopt);
  EXPECT_TRUE(no_child_left());
}

TEST(AudioHelper, TapSamplesAreJoinedAcrossWritesAndEndOfInputEndsTheTap) {
  // 1600 samples of 0.25 then 3 of -1, the first bytes written one and five at a time.
  StandinHelper helper({"samples 1600 0.25", "samples 3 -1", "wait-input", "exit 0"});
  auto run = AudioRun::start(helper.app, {"tap", "1234"});
  ASSERT_TRUE(run.ok()) << run.error().full();
  std::vector<float> all;
  std::vector<float> chunk(700);
  // A read may give fewer samples than the chunk holds, so the loop counts what arrived. With room
  // for 700 at a time, the 1603 samples take at least three reads.
  while (all.size() < 1603) {
    auto n = (*run)->read_samples(chunk);
    ASSERT_TRUE(n.ok());
    // Zero means the end of the output; without this check a helper that ended early would keep
    // the loop going for ever.
    ASSERT_GT(*n, 0u);
    all.insert(all.end(), chunk.begin(), chunk.begin() + long(*n));
  }
  ASSERT_EQ(all.size(), 1603u);
  EXPECT_EQ(std::count(all.begin(), all.begin() + 1600, 0.25f), 1600);
  EXPECT_EQ(std::vector<float>(all.begin() + 1600, all.end()), (std::vector<float>{-1, -1, -1}));
  EXPECT_EQ(helper.args(), "tap\n1234\n");
  EXPECT_TRUE((*run)->stop().ok());
  EXPECT_EQ((*run)->read_samples(chunk).value(), 0u);
  EXPECT_TRUE(no_child_left());
}

TEST(AudioHelper, FinishingATapEndsItsInputAndSendsNoSignalWithinTheGrace) {
  struct Case {
    std::vector<std::string> script;
    std::chrono::milliseconds grace;
    size_t samples_after;  // written once its input ended, still to be read
    std::string outcome;   // empty: success
  };
  // The graces are chosen from opposite sides: 60 s is never meant to run out, even on a slow
  // machine, while 50 ms is meant to, and the figure comes back in the error.
  const Case cases[] = {
      // A tap writes out its last audio when its input ends: a signal would cut it off.
      {{"out ready", "wait-input", "samples 1600 0.5", "exit 0"}, 60s, 1600, ""},
      // A helper that doesn't read its input is not asked with SIGTERM (on which it would
      // end): it is killed once the grace is over.
      {{"out ready", "hang"}, 50ms, 0, "the audio helper didn't stop within 50 ms and was killed"},
  };
  for (const auto& c : cases) {
    StandinHelper helper(c.script);
    auto run = AudioRun::start(helper.app, {"tap", "1"}, c.grace);
    ASSERT_TRUE(run.ok()) << run.error().full();
    ASSERT_EQ((*run)->read_line().value(), std::optional<std::string>("ready"));
    // Nothing reads the samples while finish runs, so the 1600 written during it must still be
    // there to read afterwards.
    auto finished = (*run)->finish();
    EXPECT_EQ(finished.ok() ? std::string() : finished.error().full(), c.outcome);
    std::vector<float> chunk(4000);
    size_t read = 0;
    for (;;) {
      auto n = (*run)->read_samples(chunk);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      read += *n;
    }
    EXPECT_EQ(read, c.samples_after);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(AudioHelper, AHelperThatWontEndIsKilledAfterTheGraceAndReaped) {
  StandinHelper helper({"ignore-term", "out ready", "hang"});
  auto run = AudioRun::start(helper.app, {"tap"}, 50ms);
  ASSERT_TRUE(run.ok());
  // From "ready" on neither end of input nor SIGTERM can end it.
  ASSERT_EQ((*run)->read_line().value(), std::optional<std::string>("ready"));
  auto stopped = (*run)->stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().full(), "the audio helper didn't stop within 50 ms and was killed");
  EXPECT_TRUE(no_child_left());

  // Declared outside the block, as it is needed after the run is gone.
  pid_t pid;
  {
    // Made before the run and so destroyed after it: the helper's directory is still there while
    // the run ends its child.
    StandinHelper again({"ignore-term", "out ready", "hang"});
    auto dropped = AudioRun::start(again.app, {"monitor"}, 20ms);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE((*dropped)->read_line().ok());
    pid = (*dropped)->pid();
  }
  // Asks for this one child: 0 would mean that it still runs, and its own id that it was a zombie
  // until now.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "dropping a run leaves no zombie";
}

// The error is the last line the helper wrote to standard error, so a warning before it is left
// out. With no such line the exit status is named instead, as with 3. A status of 0 is a success.
TEST(AudioHelper, OneShotRunsAnswerTheHelpersFailureLineOrHowItEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string error;  // empty: success
  } cases[] = {
      {"finished", {"exit 0"}, ""},
      {"failure line",
       {"err mivona-audio: no audio track in talk.txt", "exit 1"},
       "mivona-audio: no audio track in talk.txt"},
      {"warnings before the failure line",
       {"err mivona-audio: couldn't open the stream of one input", "err mivona-audio: couldn't start capturing",
        "exit 1"},
       "mivona-audio: couldn't start capturing"},
      {"status without a line", {"exit 3"}, "the audio helper ended with exit status 3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinHelper helper(c.script);
    auto done = helpers::run_audio(helper.app, {"decode", "in.mp4", "out.wav"});
    EXPECT_EQ(helper.args(), "decode\nin.mp4\nout.wav\n");
    if (c.error.empty()) {
      EXPECT_TRUE(done.ok()) << done.error().full();
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().full(), c.error);
    }
    EXPECT_TRUE(no_child_left());
  }

  // A crash: another end than a status, with or without something on standard error.
  for (bool wrote : {false, true}) {
    StandinHelper helper(wrote ? std::vector<std::string>{"err half a line", "out ready", "hang"}
                               : std::vector<std::string>{"out ready", "hang"});
    // Started without waiting, unlike run_audio above, because the test needs the process id to
    // send the signal.
    auto run = AudioRun::start(helper.app, {"decode", "in.mp4", "out.wav"});
    ASSERT_TRUE(run.ok());
    // The script writes to standard error before "ready", so that text is already out when the
    // signal arrives.
    ASSERT_EQ((*run)->read_line().value(), std::optional<std::string>("ready"));
    ::kill((*run)->pid(), SIGSEGV);
    auto ended = (*run)->wait();
    ASSERT_FALSE(ended.ok());
    // What the helper wrote comes before how it ended: the signal, 11 for SIGSEGV, is named only
    // when standard error was empty.
    EXPECT_EQ(ended.error().full(), wrote ? "half a line" : "the audio helper ended with signal 11");
  }
  EXPECT_TRUE(no_child_left());
}

TEST(AudioHelper, AMissingHelperOrResourceDirectoryIsAnErrorNotAChild) {
  stores_test::TempDir empty;
  FakeApp missing(platform::Paths{.resource_dir = empty.path()});
  auto run = AudioRun::start(missing, {"monitor"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().full(), "couldn't run the audio helper: couldn't start " +
                                    (empty.path() / "mivona-audio").string() + ": No such file or directory");

  // An app without paths fails earlier than the one above: with no directory there is no program
  // name to try, and the error says so instead of naming a file.
  FakeApp unknown;
  auto none = helpers::run_audio(unknown, {"export", "out.m4a", "you.wav"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full(),
            "couldn't run the audio helper: couldn't find the helper programs: the program's resource directory is "
            "unknown");
  EXPECT_TRUE(no_child_left());
}

}  // namespace
