#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stores_support.hpp"

namespace {

using process::Child;
using process::Exit;
using process::Options;
using process::Stdio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandin = MIVONA_FIXTURE_DIR "/helper_standin";

// No child of this test process is left, not even a zombie waiting to be reaped.
bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct RunCase {
  const char* name;
  fs::path program;
  std::vector<std::string> args;
  std::string input;
  Exit exit;
  std::string out, err;
};

TEST(ProcessRun, EndsAndOutputsAreCollectedWithoutDeadlockAndTheChildIsReaped) {
  const std::string flood(4 << 20, 'x');
  const std::string big_input = std::string(1 << 20, 'a') + "end";
  const RunCase cases[] = {
      {"true", "/bin/true", {}, "", {0, 0}, "", ""},
      {"false", "/bin/false", {}, "", {1, 0}, "", ""},
      {"scripted lines and status", kStandin, {"out hello", "err oops", "exit 3"}, "", {3, 0}, "hello\n", "oops\n"},
      // Far more than a pipe holds, on both outputs at once: a runner that drained one
      // output after the other would wait forever.
      {"large output on both streams", kStandin, {"flood 4194304"}, "", {0, 0}, flood, flood},
      // The child answers while it still reads: writing all input before reading would stall.
      {"large input echoed back", kStandin, {"echo-input"}, big_input, {0, 0}, big_input, ""},
      {"killed by a signal", kStandin, {"hang"}, "", {0, SIGKILL}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{.in = c.input.empty() ? Stdio::null : Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe};
    std::optional<std::chrono::milliseconds> limit;
    if (c.exit.signal) limit = 1ms;  // "hang" never ends by itself: the limit always passes
    auto run = process::run(c.program, c.args, options, c.input, limit);
    ASSERT_TRUE(run.ok()) << run.error().full();
    if (c.exit.signal) {
      EXPECT_TRUE(run->timed_out);
      EXPECT_NE(run->exit.signal, 0);
    } else {
      EXPECT_EQ(run->exit.code, c.exit.code);
      EXPECT_EQ(run->exit.signal, 0);
      EXPECT_EQ(run->out.size(), c.out.size());
      EXPECT_TRUE(run->out == c.out);
      EXPECT_TRUE(run->err == c.err);
    }
    EXPECT_TRUE(no_child_left());
  }
  // A child with no pipe left to watch goes on running: the limit holds for it too.
  const std::pair<std::vector<std::string>, Options> unpiped[] = {
      {{"hang"}, Options{}},
      {{"close-out", "hang"}, Options{.out = Stdio::pipe}},
  };
  for (const auto& [args, options] : unpiped) {
    SCOPED_TRACE(args.front());
    auto run = process::run(kStandin, args, options, "", 1ms);
    ASSERT_TRUE(run.ok()) << run.error().full();
    EXPECT_TRUE(run->timed_out);
    EXPECT_NE(run->exit.signal, 0);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(ProcessStart, RefusesRelativeMissingAndShellTextProgramsWithoutLeavingAChild) {
  // Shell commands in an executable file without "#!": no shell is ever asked to run them.
  stores_test::TempDir dir;
  fs::path text = dir.path() / "commands";
  stores_test::write_file(text, "touch " + (dir.path() / "ran").string() + "\n");
  fs::permissions(text, fs::perms(0755));
  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {
      {"bin/true", "couldn't start bin/true: not an absolute path: bin/true"},
      {"true", "couldn't start true: not an absolute path: true"},
      {"/nonexistent/mivona-audio", "couldn't start /nonexistent/mivona-audio: No such file or directory"},
      {text, "couldn't start " + text.string() + ": Exec format error"},
  };
  for (const auto& c : cases) {
    auto child = Child::start(c.program, {});
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error().full(), c.error);
    EXPECT_TRUE(no_child_left());
  }
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(ProcessStop, AChildIgnoringSigtermIsKilledAfterTheGraceAndReaped) {
  auto child = Child::start(kStandin, {"ignore-term", "out ready", "hang"}, {.out = Stdio::pipe});
  ASSERT_TRUE(child.ok()) << child.error().full();
  // Once "ready" arrives SIGTERM is ignored, so only SIGKILL can end it, whatever the grace.
  char buffer[6] = {};
  ASSERT_EQ(child->output().read_some(buffer).value_or(0), 6u);
  ASSERT_EQ(std::string(buffer, 6), "ready\n");
  EXPECT_FALSE(child->wait_for(20ms).has_value());
  Exit how = child->stop(50ms);
  EXPECT_EQ(how.signal, SIGKILL);
  EXPECT_TRUE(no_child_left());
  EXPECT_FALSE(child->signal(SIGTERM)) << "a reaped child's id is never signalled";
}

TEST(ProcessStop, ACooperativeChildEndsOnSigtermAndEndOfInputEndsAReader) {
  auto hanging = Child::start(kStandin, {"hang"});
  ASSERT_TRUE(hanging.ok());
  EXPECT_EQ(hanging->stop(60s).signal, SIGTERM);

  auto reader = Child::start(kStandin, {"wait-input", "exit 7"}, {.in = Stdio::pipe});
  ASSERT_TRUE(reader.ok());
  reader->input().close();
  EXPECT_EQ(reader->wait().code, 7);
  EXPECT_TRUE(no_child_left());
}

TEST(ProcessStop, TheDestructorReapsAChildThatIgnoresSigterm) {
  pid_t pid = -1;
  {
    auto child = Child::start(kStandin, {"ignore-term", "out ready", "hang"}, {.out = Stdio::pipe, .grace = 20ms});
    ASSERT_TRUE(child.ok());
    char c;
    ASSERT_EQ(child->output().read_some({&c, 1}).value_or(0), 1u);
    pid = child->pid();
    Child moved = std::move(*child);  // the moved-from one owns nothing any more
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessPipes, ClosedPipesGiveErrorsAndEndOfOutputNotSignalsOrHangs) {
  // The child has gone: writing to its input fails with EPIPE instead of ending this program.
  auto gone = Child::start("/bin/true", {}, {.in = Stdio::pipe});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->wait().code, 0);
  auto wrote = gone->input().write_all("hello");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().os_error(), EPIPE);

  // We stop reading: a child that writes on gets SIGPIPE as usual, since it doesn't inherit
  // this program's choice to ignore it ("yes" would otherwise end with a write error).
  auto writer = Child::start("/usr/bin/yes", {}, {.out = Stdio::pipe, .err = Stdio::null});
  ASSERT_TRUE(writer.ok());
  char buffer[64];
  ASSERT_GT(writer->output().read_some(buffer).value_or(0), 0u);
  writer->output().close();
  EXPECT_EQ(writer->wait().signal, SIGPIPE);

  // A child that closes its output while it keeps running reads as end of output.
  auto closer = Child::start(kStandin, {"close-out", "hang"}, {.out = Stdio::pipe});
  ASSERT_TRUE(closer.ok());
  EXPECT_EQ(closer->output().read_some(buffer).value_or(99), 0u);
  EXPECT_FALSE(closer->try_wait().has_value());
  EXPECT_EQ(closer->stop().signal, SIGTERM);
  EXPECT_TRUE(no_child_left());
}

TEST(ProcessStart, TheChildGetsOnlyItsStreamsAndTheEnvironmentAskedFor) {
  // A descriptor some library opened without close-on-exec stays in this program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  auto fd = process::run("/usr/bin/readlink", {"/proc/self/fd/100"}, {.out = Stdio::pipe});
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(fd->exit.code, 1) << "descriptor 100 reached the child: " << fd->out;
  ::close(100);
  ::close(leaked);

  // A later child never holds an earlier child's input open: the earlier one sees end of
  // input as soon as this program closes its end.
  auto reader = Child::start(kStandin, {"wait-input", "exit 5"}, {.in = Stdio::pipe});
  ASSERT_TRUE(reader.ok());
  auto later = Child::start(kStandin, {"hang"});
  ASSERT_TRUE(later.ok());
  reader->input().close();
  auto read_to_end = reader->wait_for(60s);
  ASSERT_TRUE(read_to_end.has_value()) << "a later child kept the input open";
  EXPECT_EQ(read_to_end->code, 5);
  later->stop();

  auto env = process::run("/usr/bin/env", {}, {.out = Stdio::pipe, .env = std::vector<std::string>{"ONLY=this"}});
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->out, "ONLY=this\n");

  stores_test::TempDir dir;
  fs::path log = dir.path() / "child.log";
  for (int i = 0; i < 2; ++i) {
    auto appended = process::run(kStandin, {"err line"}, {.err = Stdio::append, .err_file = log});
    ASSERT_TRUE(appended.ok());
  }
  EXPECT_EQ(stores_test::read_file(log), "line\nline\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
