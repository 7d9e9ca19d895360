// The helper program driven through its real standard input and output: request lines in,
// reply lines out, exit status at the end of the input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/example.hpp"

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace because
// inside it would name a different variable.
extern char** environ;

namespace {

using mivona::Json;
namespace fs = std::filesystem;

// What one run of a program left behind. `status` is the exit status, or 128 plus the signal
// number when a signal ended the program.
struct Session {
  std::vector<std::string> lines;  // reply lines, without their line feeds
  std::string raw;
  int status = -1;
};

// Runs a program with `input` on its standard input (written whole, then closed) and
// collects everything it writes on standard output until it exits.
Session run(const char* program, const std::string& input, const std::vector<std::string>& env_extra = {}) {
  // If the program exits before reading all its input, the writer thread's write then fails
  // instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // The child must not inherit these descriptors: holding the write end of its own input, it would
  // never see that input end. The copies made by adddup2 on 0 and 1 don't carry the close-on-exec
  // flag and stay open.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The extra variables come first, so a lookup that takes the first match finds them before an
  // inherited variable of the same name.
  std::vector<std::string> env_strings(env_extra);
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since adding a string could move the
  // others and leave the pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Writing needs its own thread. With inputs of many megabytes, one thread could block on a full
  // input pipe while the program blocks on a full output pipe, and neither would go on. Closing
  // the descriptor at the end is what tells the program that its input is over.
  std::thread writer([fd = in[1], &input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  Session r;
  char buf[65536];
  // Ends when no write end of the pipe is open any more, which is why the parent closed its own
  // copy right after the spawn.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.raw.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // The thread refers to `input`, so it has to finish before this function returns.
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (size_t start = 0; start < r.raw.size();) {
    size_t lf = r.raw.find('\n', start);
    // Text after the last line feed counts as a line as well: "a\nb" gives two lines, "a\n" gives
    // one.
    if (lf == std::string::npos) lf = r.raw.size();
    r.lines.push_back(r.raw.substr(start, lf - start));
    start = lf + 1;
  }
  return r;
}

class ScriptedHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("mivona-cleanup-loop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Order matters, as the first fitting entry answers: "<transcript>" stands last so that it
    // catches only the title prompts that no entry above fits. The "badbytes" answer holds 0xff, a
    // byte that UTF-8 never uses, to check that it comes back as U+FFFD.
    Json script = {
        {"journal", (dir_ / "journal.jsonl").string()},
        {"answers",
         {{{"match", "stuck"}, {"stall", true}},
          {{"match", "broken"}, {"fail", "the model gave up"}},
          {{"match", "badbytes"}, {"bytes", {0x6f, 0x6b, 0xff, 0x21}}},
          {{"match", "twolines"}, {"text", "one\ntwo"}},
          {{"match", "slowly"}, {"delay_ms", 100}, {"text", "Slowly."}},
          {{"match", "rollout is on tuesday"}, {"text", "So the rollout is on Tuesday."}},
          {{"match", "<transcript>"}, {"text", "\u201CWeekly sync.\u201D"}}}},
    };
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before a helper starts.
    std::ofstream(dir_ / "script.json") << script.dump();
  }
  void TearDown() override { fs::remove_all(dir_); }
  Session scripted(const std::string& input) {
    return run(MIVONA_CLEANUP_SCRIPTED, input, {"MIVONA_CLEANUP_SCRIPT=" + (dir_ / "script.json").string()});
  }
  fs::path dir_;
};

void expect_replies(const Session& r, const std::vector<Json>& expected) {
  EXPECT_EQ(r.status, 0);
  // Checked before the loop, which indexes both lists; an unexpected or missing reply already
  // shows here, with the raw output.
  ASSERT_EQ(r.lines.size(), expected.size()) << r.raw;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(mivona::text::is_valid_utf8(r.lines[i])) << r.lines[i];
    auto parsed = mivona::parse_json(r.lines[i]);
    ASSERT_TRUE(parsed.ok()) << r.lines[i];
    // Key order is free: compare as unordered objects.
    EXPECT_EQ(nlohmann::json::parse(r.lines[i]), nlohmann::json::parse(expected[i].dump())) << "reply " << i;
  }
}

TEST_F(ScriptedHelper, EachRequestLineGetsItsReplyAndEveryOtherLineNone) {
  struct Case {
    std::string line;
    // None means that the line must be dropped without a reply.
    std::optional<Json> reply;
  };
  // Request 19 can get the error of "broken" only if its lines reach the model in separate
  // prompts: "stuck" comes earlier in the script, so one prompt holding both words would stall. It
  // also shows that a failure doesn't wait for a stalled call. The two lines of 17 MiB exceed the
  // 16 MiB limit; the second would otherwise be a valid request, so its length alone drops it.
  // Request 24 then shows that reading recovers after them.
  const std::vector<Case> cases = {
      {R"({"id":1,"op":"status"})", Json{{"id", 1}, {"available", true}}},
      {"{\"id\":2,\"op\":\"status\"}\r", Json{{"id", 2}, {"available", true}}},
      {R"({"id":"3","op":"status"})", std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"not json", std::nullopt},
      {R"([1,"status"])", std::nullopt},
      {R"({"op":"status"})", std::nullopt},
      {R"({"id":4})", std::nullopt},
      {R"({"id":1.5,"op":"status"})", std::nullopt},
      {R"({"id":9223372036854775808,"op":"status"})", std::nullopt},
      {R"({"id":-9223372036854775808,"op":"status"})", Json{{"id", INT64_MIN}, {"available", true}}},
      {R"({"id":5,"op":7})", std::nullopt},
      {R"({"id":6,"op":"refine","text":7})", std::nullopt},
      {R"({"id":7,"op":"refine","text":"hi","context":"Mail"})", std::nullopt},
      {R"({"id":8,"op":"refine","text":"hi","context":{"app":5}})", std::nullopt},
      {R"({"id":9,"op":"refine","text":"hi","context":{"vocabulary":"Quarvik"}})", std::nullopt},
      {R"({"id":10,"op":"refine","text":"hi","context":{"vocabulary":["a",1]}})", std::nullopt},
      {R"({"id":11,"op":"status","id":12})", std::nullopt},
      {"{\"id\":13,\"op\":\"refine\",\"text\":\"caf\xe9\"}", std::nullopt},
      {R"({"id":14,"op":"Status"})", Json{{"id", 14}, {"error", "unknown op Status"}}},
      {R"({"id":15,"op":"refine","text":null})", Json{{"id", 15}, {"error", "missing text"}}},
      {R"({"id":16,"op":"refine","text":"hello","context":null,"extra":[1]})", Json{{"id", 16}, {"text", "hello"}}},
      {R"({"id":16,"op":"refine","text":"hello","context":{"app":"Mail","window":null,"colour":"red"}})",
       Json{{"id", 16}, {"text", "hello"}}},
      {R"({"id":17,"op":"refine","text":"badbytes"})", Json{{"id", 17}, {"text", "ok\uFFFD!"}}},
      {R"({"id":18,"op":"refine","text":"twolines"})", Json{{"id", 18}, {"text", "one\ntwo"}}},
      {R"({"id":19,"op":"refine","text":"fine\nstuck\nbroken"})", Json{{"id", 19}, {"error", "the model gave up"}}},
      {R"({"id":20,"op":"prewarm"})", Json{{"id", 20}, {"ok", true}}},
      {R"({"id":21,"op":"title","text":"we planned the week"})", Json{{"id", 21}, {"text", "Weekly sync"}}},
      {R"({"id":22,"op":"title","text":""})", Json{{"id", 22}, {"error", "missing text"}}},
      {std::string(17u << 20, 'x'), std::nullopt},
      {R"({"id":23,"op":"refine","text":")" + std::string(17u << 20, 'y') + "\"}", std::nullopt},
      {R"({"id":24,"op":"status"})", Json{{"id", 24}, {"available", true}}},
  };
  std::string input;
  std::vector<Json> expected;
  for (const auto& c : cases) {
    // All lines go to one process in one stream, so a refused line that disturbed its successors
    // would show in their replies.
    input += c.line + "\n";
    if (c.reply) expected.push_back(*c.reply);
  }
  Session r = scripted(input);
  expect_replies(r, expected);
  // The reply with a line break in its text is still one line.
  EXPECT_NE(r.raw.find(R"("one\ntwo")"), std::string::npos);
}

// The shared reader's bounds hold for the helper's requests: a request nested past them or
// holding too many values is dropped at once like any unreadable line.
TEST_F(ScriptedHelper, RequestsPastTheReadersBoundsGetNoReplyAndTheNextLineIsServed) {
  // Builds extra members, for a count of 2 `,"k0":0,"k1":0`. The names differ so that the rule
  // against repeated keys isn't what refuses the line.
  auto keys = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":0";
    return text;
  };
  // All three are far shorter than kMaxLine, so length plays no part. The first and third put
  // their excess under keys that would otherwise be ignored, which leaves the reader's bounds as
  // the only reason to drop them.
  const std::vector<std::string> dropped = {
      R"({"id":1,"op":"status","extra":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
      R"({"id":2,"op":"refine","text":"hi","context":{"vocabulary":)" + std::string(129, '[') +
          std::string(129, ']') + "}}",
      R"({"id":3,"op":"status")" + keys(160'000) + "}",
  };
  std::string input;
  for (const auto& line : dropped) input += line + "\n";
  input += R"({"id":4,"op":"status"})" "\n";
  expect_replies(scripted(input), {Json{{"id", 4}, {"available", true}}});
}

TEST_F(ScriptedHelper, LastLineWithoutLineFeedIsAnsweredBeforeTheProgramEnds) {
  // The scripted delay of 100 ms lets the input close while the answer is still pending; the reply
  // must be written all the same.
  Session r = scripted(R"({"id":1,"op":"refine","text":"slowly"})");
  expect_replies(r, {Json{{"id", 1}, {"text", "Slowly."}}});
}

TEST_F(ScriptedHelper, NoInputNoOutputAndStatusZero) {
  // The first read reports the end of the input with no line begun, so serve returns 0 without
  // calling the handler.
  expect_replies(scripted(""), {});
}

// The requests and replies as the main program writes and reads them (desktop/protocol/
// cleanup-helper.json, read by the core's clean-up tests too), byte for byte.
TEST_F(ScriptedHelper, TheProtocolExamplesGetTheirReplies) {
  const Json file = protocol_example::read("cleanup-helper.json");
  std::string input;
  std::vector<std::string> replies;
  // Requests and expected replies are gathered in the same pass, so they stay paired whatever
  // order the file lists them in.
  for (const auto& [name, request] : file["requests"].items()) {
    input += protocol_example::line(request) + "\n";
    replies.push_back(protocol_example::line(file["replies"][name]));
  }
  Session r = scripted(input);
  EXPECT_EQ(r.status, 0);
  // Compares the text itself, unlike expect_replies, so key order and spacing count here.
  EXPECT_EQ(r.lines, replies);
  // The system's model, on a computer that has none.
  Session unavailable = run(MIVONA_CLEANUP_PROGRAM, protocol_example::line(file["requests"]["status"]) + "\n");
  EXPECT_EQ(unavailable.lines, std::vector<std::string>{protocol_example::line(file["replies"]["statusUnavailable"])});
}

TEST(SystemHelper, ReportsTheModelUnavailableAndFailsItsCallsWithTheReason) {
  // Must equal kMissing in the Linux back end, whose text reaches the caller unchanged.
  const std::string reason = "Not on this computer.";
  Session r = run(MIVONA_CLEANUP_PROGRAM,
              "{\"id\":1,\"op\":\"status\"}\n{\"id\":2,\"op\":\"prewarm\"}\n"
              "{\"id\":3,\"op\":\"refine\",\"text\":\"hello\"}\n{\"id\":4,\"op\":\"title\",\"text\":\"notes\"}\n");
  // The prewarm succeeds even without a model, because it has no way to report a failure; only the
  // calls that need an answer give the reason.
  expect_replies(r, {Json{{"id", 1}, {"available", false}, {"reason", reason}},
                     Json{{"id", 2}, {"ok", true}},
                     Json{{"id", 3}, {"error", reason}},
                     Json{{"id", 4}, {"error", reason}}});
}

}  // namespace
