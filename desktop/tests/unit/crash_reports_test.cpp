// Crash reports: what reaches the ingest (and what never does) for page errors, log records
// and crashes of an earlier run, with the home folder scrubbed out and no secret anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/account.hpp"
#include "core/analytics.hpp"
#include "core/commands.hpp"
#include "core/crash_reports.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "../fixtures/fake_service.hpp"
#include "fake_clock.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_http::FakeIngest;

// A private folder for one test, removed after it.
struct TempDir {
  fs::path path;
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the unique name over the X
    // characters in place.
    char tmpl[] = "/tmp/mivona-crash-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets an environment variable for one test.
struct Env {
  std::string name;
  // Empty means the variable wasn't set, which is different from set to an empty text. The
  // destructor needs that difference to choose between setting and unsetting.
  std::optional<std::string> old;
  // The old value is copied before setenv runs, since the pointer from getenv may no longer be
  // valid after the variable changes.
  Env(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The client as the program installs it, sending to the fake ingest.
struct Reports {
  // Member order matters: the ingest exists before the client is given its address, and because
  // destruction runs in reverse, the guard is gone before the server it sends to.
  FakeIngest ingest;
  analytics::CrashReportsGuard guard;
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  // Installs the client first, then sets the sharing flag and replaces the clock with one that
  // moves when a test advances it.
  explicit Reports(bool sharing, fs::path outbox = {}) {
    guard = analytics::imp::init_crash_reports({ingest.dsn(), std::move(outbox)});
    analytics::SHARING = sharing;
    analytics::imp::use_clock(clock);
  }
  // The flag is global to the process, so it goes back to off and the next test starts without
  // sharing.
  ~Reports() { analytics::SHARING = false; }
  // Flushes first, because a report may still be on its way when the call that made it returns.
  // The list covers everything received since the ingest started, so later calls repeat the
  // earlier envelopes.
  std::vector<FakeIngest::Envelope> sent() {
    crash_reports::flush();
    return ingest.envelopes();
  }
};

TEST(CrashReportScrub, EveryOccurrenceOfTheHomePathBecomesATilde) {
  struct Case {
    std::string text, home, scrubbed;
  };
  // A plain, case-sensitive text replacement that ignores path boundaries: with the home
  // "/Users/ann", the neighbour "/Users/anne/x" becomes "~e/x". Text after a replacement is
  // searched again, so two adjacent occurrences give "~~".
  const Case cases[] = {
      {"/Users/ann/Documents/a.m4a", "/Users/ann", "~/Documents/a.m4a"},
      {"/Users/anne/x", "/Users/ann", "~e/x"},
      {"a /home/ann/x and /home/ann/y", "/home/ann", "a ~/x and ~/y"},
      {"/home/ann/home/ann", "/home/ann", "~~"},
      {"nothing here", "/home/ann", "nothing here"},
      {"/HOME/ANN/x", "/home/ann", "/HOME/ANN/x"},
  };
  for (const auto& c : cases) {
    // Works on a copy because scrub edits its argument in place.
    std::string s = c.text;
    analytics::scrub(s, c.home);
    EXPECT_EQ(s, c.scrubbed) << c.text;
  }
}

TEST(CrashReportAddress, OnlyAWellFormedHttpsOrLoopbackAddressIsUsed) {
  struct Case {
    const char* dsn;
    const char* envelope_url;  // empty: refused
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/1234567890123456",
       "https://o1.ingest.example.com/api/1234567890123456/envelope/"},
      {"http://key@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/"},
      {"http://key@ingest.example.com/42", ""},
      {"https://ingest.example.com/42", ""},
      {"https://key@ingest.example.com/", ""},
      {"https://key@ingest.example.com/abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto d = crash_reports::parse_dsn(c.dsn);
    // An address that was refused is compared as an empty text, which matches the table's
    // notation.
    EXPECT_EQ(d ? d->envelope_url() : "", c.envelope_url) << c.dsn;
  }
}

TEST(WindowErrorReports, APageErrorReachesTheIngestThroughTheCommandCutToItsLimits) {
  TempDir home;
  // Makes the temporary folder the home, so the paths in the message and the stack below are ones
  // the scrub has to find.
  Env h("HOME", home.path.string());
  Reports reports(true);
  platform::fake::FakeApp app;
  commands::Table table;
  analytics::register_commands(table);
  // Sends the command the way a page would: through the command table, on the fake application's
  // main thread. The responder is shared because both the invocation and this function hold it,
  // and wait() returns the answer given to the page.
  auto call = [&](mivona::Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{"report_error", "main", std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  };
  // 1,500 characters of two bytes each: cut to 1,000 characters, never inside one.
  std::string long_message;
  // Built from whole letters, so the text is 3,000 bytes long. A cut at 1,000 characters falls at
  // byte 2,000, which is what the substr further down takes.
  for (int i = 0; i < 1500; ++i) long_message += "é";
  auto answer = call({{"message", "TypeError: " + home.path.string() + "/x is not a function"},
                      {"stack", "at f (" + home.path.string() + "/a.js:1)"}});
  // Alternative 0 is the successful answer, and the command has nothing to tell the page, hence
  // the null.
  EXPECT_EQ(answer.index(), 0u);
  EXPECT_TRUE(std::get<0>(answer).is_null());
  call({{"message", long_message}});

  auto sent = reports.sent();
  ASSERT_EQ(sent.size(), 2u);
  auto first = sent[0].event();
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["exception"]["values"][0]["type"], "WindowError");
  EXPECT_EQ(first["exception"]["values"][0]["value"], "TypeError: ~/x is not a function");
  // The stack is scrubbed like the message, though it travels in another part of the event.
  EXPECT_EQ(first["extra"]["stack"], "at f (~/a.js:1)");
  EXPECT_EQ(first["tags"]["source"], "window");
  EXPECT_EQ(first["release"], "mivona-desktop@0.2.0");
  EXPECT_EQ(first["environment"], "production");
  EXPECT_FALSE(first.contains("server_name")) << "never the machine's name";
  // This call had no stack. The event must then leave out the whole "extra" object and not send an
  // empty one.
  auto second = sent[1].event();
  EXPECT_EQ(second["exception"]["values"][0]["value"], long_message.substr(0, 2000));
  EXPECT_FALSE(second.contains("extra")) << "no stack, no stack entry";

  // The ingest was reached with the key in the auth header, as the envelope protocol wants.
  auto reqs = reports.ingest.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].header("X-Sentry-Auth").value_or("").find(std::string("sentry_key=") + FakeIngest::kKey),
            std::string::npos);
}

TEST(WindowErrorReports, APageInAnErrorLoopSendsNoMoreThanTheLimitEachMinute) {
  Reports reports(true);
  // The count has to stay above kWindowReportsPerMinute, or nothing would be held back. The
  // messages differ, so the limit can't be mistaken for the merging of equal reports.
  for (int i = 0; i < 25; ++i) analytics::report_error("Error: " + std::to_string(i), std::nullopt);
  EXPECT_EQ(reports.sent().size(), analytics::kWindowReportsPerMinute);
  // The fake clock stands at 59 seconds after the burst, still inside the minute, and the extra
  // second below completes it. No real time passes.
  reports.clock->advance(std::chrono::seconds(59));
  analytics::report_error("Error: still within the minute", std::nullopt);
  EXPECT_EQ(reports.sent().size(), analytics::kWindowReportsPerMinute);
  reports.clock->advance(std::chrono::seconds(1));
  analytics::report_error("Error: a minute later", std::nullopt);
  auto sent = reports.sent();
  // Exactly one more than before: reports over the limit are dropped for good, not queued until
  // the minute is over.
  ASSERT_EQ(sent.size(), analytics::kWindowReportsPerMinute + 1);
  EXPECT_EQ(sent.back().event()["exception"]["values"][0]["value"], "Error: a minute later");
}

TEST(WindowErrorReports, NothingLeavesTheMachineWhileSharingIsOff) {
  Reports reports(false);
  // Tries both ways into a report, the page error and the error record. The check on raw requests
  // is the stricter one, as it would also notice a contact that carried no envelope.
  analytics::report_error("Error: private", std::nullopt);
  mivona::log::target("analytics")->error("analytics: something failed");
  EXPECT_TRUE(reports.sent().empty());
  EXPECT_TRUE(reports.ingest.requests().empty());
}

TEST(LogReports, ErrorRecordsBecomeEventsAndWarningsTheirBreadcrumbs) {
  TempDir home;
  Env h("HOME", home.path.string());
  Reports reports(true);
  // Sets the filter for the whole process, so tests that change it put this one back at the end.
  mivona::log::init("mivona_desktop_lib=info");
  mivona::log::target("notes")->warn("notes: couldn't read {}/recording.json", home.path.string());
  mivona::log::target("notes")->info("notes: an info record stays home");
  // Sharing is judged when the record is made. Turning it back on before the error doesn't bring
  // this warning back as a breadcrumb.
  analytics::SHARING = false;
  mivona::log::target("notes")->warn("notes: a warning while sharing is off is gone");
  analytics::SHARING = true;
  // A target the default filter doesn't print is bridged all the same.
  mivona::log::target("")->error("couldn't send the note: {}/x.m4a is gone", home.path.string());
  auto sent = reports.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto e = sent[0].event();
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["message"]["formatted"], "couldn't send the note: ~/x.m4a is gone");
  // A record with an empty target carries the bare library name, while "notes" is appended to it
  // after "::", as the breadcrumb's category shows.
  EXPECT_EQ(e["logger"], "mivona_desktop_lib");
  // Of the three records before the error just the first qualifies: info isn't kept, and the
  // second warning came while sharing was off.
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
  auto crumb = e["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["message"], "notes: couldn't read ~/recording.json");
  EXPECT_EQ(crumb["category"], "mivona_desktop_lib::notes");
  EXPECT_EQ(crumb["type"], "log");
}

TEST(LogReports, AFilterOfErrorKeepsWarningsFromTheBridgeAndOffSilencesIt) {
  Reports reports(true);
  // The filter works ahead of the bridge to the reports: a level it drops leaves neither an event
  // nor a breadcrumb, whatever the sharing flag says.
  mivona::log::init("error");
  mivona::log::target("notes")->warn("notes: dropped before the logger");
  mivona::log::target("notes")->error("notes: reported");
  mivona::log::init("off");
  mivona::log::target("notes")->error("notes: not reported");
  // Back to the usual filter before anything is asserted, so a failure below doesn't leave logging
  // off for later tests.
  mivona::log::init("mivona_desktop_lib=info");
  auto sent = reports.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event()["message"]["formatted"], "notes: reported");
  EXPECT_FALSE(sent[0].event().contains("breadcrumbs"));
}

// Everything that leaves the process: standard error (every log record, at every level) and
// what the ingest received.
TEST(Secrets, NoTokenOrHeaderReachesTheLogOrAReportWhenServiceCallsFail) {
  const std::string token = "tok-3c5e1a77-secret";
  TempDir dir;
  Reports reports(true);
  // The most talkative level, so that records normally filtered out are searched for the token as
  // well.
  mivona::log::init("trace");
  const fs::path captured = dir.path / "stderr.txt";
  // Redirects the descriptor itself and not a stream object, which also catches what a library
  // writes straight to standard error. The duplicate is kept to restore it later.
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(::dup2(file, 2), 0);

  testing_http::FakeService service;
  {
    // The braces limit how long the variable is set: each Env restores the service address before
    // the next block chooses another.
    Env url("MIVONA_API_URL", service.url());
    // First failure: a proper HTTP answer with an error status, where the message might be tempted
    // to describe the request.
    service.reply_json("GET", "/user", 500, {{"message", "no"}});
    for (int i = 0; i < 2; ++i) {
      auto r = account::fetch_user(token);
      if (!r) mivona::log::target("account")->error("account: couldn't fetch the user: {:#}", r.error());
    }
    // Second failure: the body is unfinished JSON and is cut off on top of that, so the error
    // comes from reading the answer.
    service.reply("GET", "/user", {.body = "{\"data\":", .cut_after = 3});
    if (auto r = account::fetch_user(token); !r) mivona::log::target("account")->error("account: {:#}", r.error());
  }
  {
    // Third failure: the token is part of the address, so an error message that quotes the URL
    // would give it away.
    Env url("MIVONA_API_URL", "http://user:" + token + "@example.com");
    if (auto r = account::fetch_user(token); !r) mivona::log::target("account")->error("account: {:#}", r.error());
  }
  // Collected while standard error still goes to the file, so anything logged during sending is
  // searched too.
  auto sent = reports.sent();
  // Records still buffered in a logger have to be written before descriptor 2 is put back, or they
  // would miss the file.
  spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  mivona::log::init("mivona_desktop_lib=info");

  auto log = mivona::files::read_all(captured);
  ASSERT_TRUE(log);
  // Keeps the searches below from passing on an empty log: the failures must really have been
  // written.
  EXPECT_NE(log->find("couldn't fetch the user"), std::string::npos) << "the failures were logged";
  EXPECT_EQ(log->find(token), std::string::npos) << *log;
  EXPECT_EQ(log->find("Bearer"), std::string::npos) << *log;
  // Likewise for the reports, since a loop over no envelopes would prove nothing.
  ASSERT_GE(sent.size(), 3u) << "the error records became reports";
  for (const auto& e : sent) {
    // Searches the raw envelope and not the parsed event, so headers and unexpected fields count
    // too.
    EXPECT_EQ(e.raw.find(token), std::string::npos) << e.raw;
    EXPECT_EQ(e.raw.find("Bearer"), std::string::npos) << e.raw;
  }
  // The token went to the service, in its header, and nowhere else.
  for (const auto& r : service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
}

// ---- crashes of an earlier run ----

struct ProgramRun {
  // The raw waitpid status. Read it with the WIF macros: an exit code and a fatal signal are
  // packed into the same number.
  int status = 0;
};

// Runs the helper program to its end in a process of its own, because a real crash would take the
// test runner with it. The given folder becomes its home.
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& home) {
  const std::string program = std::string(MIVONA_FIXTURE_DIR) + "/crash_reports_program";
  // The child gets just these variables and inherits none from the test run, so local settings
  // can't change the outcome.
  std::vector<std::string> env_strings = {"HOME=" + home.string(), "MIVONA_LOG=off", "PATH=/usr/bin:/bin"};
  // Both pointer arrays refer to the strings' own buffers. The string vectors are complete before
  // the first pointer is taken and must not change until the spawn, and each array ends with a
  // null pointer as posix_spawn requires.
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 of the child is opened on the null device, which keeps the output of intended
  // crashes out of the test log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  // Waits for the child to end, so callers may look at the outbox and the ingest straight
  // afterwards.
  ProgramRun run;
  ::waitpid(pid, &run.status, 0);
  return run;
}

// A folder that doesn't exist gives an empty list through the error code, so "no record" also
// holds when the outbox was never created. The order of the files is unspecified.
std::vector<fs::path> records_in(const fs::path& outbox) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(outbox, ec)) out.push_back(e.path());
  return out;
}

TEST(CrashOutbox, ACrashLeavesARecordThatTheNextStartSendsScrubbedWhenSharingIsOn) {
  struct Case {
    const char* how;
    int signal;
    const char* type;
    std::string value;  // with the home folder as "~"
    const char* mechanism;
  };
  // An uncaught exception ends in std::terminate, which aborts, so "throw" expects SIGABRT as the
  // signal but the exception's own type and text in the report, with "terminate" as the mechanism.
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", "Segmentation fault", "signalhandler"},
      {"abort", SIGABRT, "SIGABRT", "Aborted", "signalhandler"},
      {"throw", SIGABRT, "std::runtime_error", "couldn't open ~/Documents/a.m4a", "terminate"},
  };
  for (const auto& c : cases) {
    // The home folder holds the program's outbox, and is the folder the program lives in, so
    // that file names and images name it too.
    TempDir data;
    const fs::path home = fs::path(MIVONA_FIXTURE_DIR);
    // Lies in this case's temporary folder, so the single record found later can't be left over
    // from another case.
    const fs::path outbox = data.path / "crash-reports";
    // Lives across both runs at one address. What arrives can then be attributed to the first or
    // the second start.
    FakeIngest ingest;

    auto crashed = run_program({"crash", c.how, ingest.dsn(), outbox.string()}, home);
    // Recording the crash must not swallow it: the program still has to die by the original signal
    // so that its parent sees what happened.
    ASSERT_TRUE(WIFSIGNALED(crashed.status)) << c.how << " ends the program by its signal";
    EXPECT_EQ(WTERMSIG(crashed.status), c.signal) << c.how;
    auto records = records_in(outbox);
    ASSERT_EQ(records.size(), 1u) << c.how;
    EXPECT_EQ(records[0].extension(), ".crash");
    // Masked down to the permission bits, the folder must be open to its owner and nobody else,
    // since a record can hold paths and messages not yet scrubbed.
    EXPECT_EQ(fs::status(outbox).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(ingest.requests().empty()) << "nothing is sent while the program dies";

    // The second run finds the record of the first. Its exit is awaited, so the envelope must have
    // been sent by the time the ingest is read.
    auto next = run_program({"start", "on", ingest.dsn(), outbox.string()}, home);
    ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << c.how;
    auto sent = ingest.envelopes();
    ASSERT_EQ(sent.size(), 1u) << c.how;
    auto e = sent[0].event();
    EXPECT_EQ(e["level"], "fatal");
    auto x = e["exception"]["values"][0];
    EXPECT_EQ(x["type"], c.type) << c.how;
    EXPECT_EQ(x["value"], c.value) << c.how;
    EXPECT_EQ(x["mechanism"]["type"], c.mechanism) << c.how;
    // False marks a crash the program didn't survive, unlike an error it reported and went on
    // from.
    EXPECT_EQ(x["mechanism"]["handled"], false);
    EXPECT_FALSE(x["stacktrace"]["frames"].empty()) << c.how;
    EXPECT_EQ(e["release"], "mivona-desktop@0.2.0");
    EXPECT_FALSE(e.contains("server_name"));
    EXPECT_EQ(sent[0].raw.find(home.string()), std::string::npos) << "the home folder is scrubbed everywhere";
    // Zero-filled and filled to one byte less than its size, so the name stays terminated even if
    // it is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // A very short host name could turn up in the raw text by chance, so the search is done from
    // six characters up.
    if (std::strlen(host) >= 6) {
      EXPECT_EQ(sent[0].raw.find(host), std::string::npos) << "never the machine's name";
    }
    // Looks through the loaded images for the program itself. The shortened path proves that the
    // scrub reaches the image list and not just the message.
    bool program_image = false;
    for (const auto& image : e["debug_meta"]["images"])
      program_image = program_image || image["code_file"] == "~/crash_reports_program";
    EXPECT_TRUE(program_image) << c.how << ": the program's own image, under ~";
    EXPECT_TRUE(records_in(outbox).empty()) << "a sent record leaves the outbox";
  }
}

TEST(CrashOutbox, WithSharingOffAtTheNextStartNothingLeavesTheMachineAndTheRecordIsGone) {
  TempDir data;
  const fs::path outbox = data.path / "crash-reports";
  FakeIngest ingest;
  run_program({"crash", "segv", ingest.dsn(), outbox.string()}, data.path);
  // Makes sure there was a record to begin with; otherwise the empty outbox at the end would say
  // nothing about the next start.
  ASSERT_EQ(records_in(outbox).size(), 1u);
  auto next = run_program({"start", "off", ingest.dsn(), outbox.string()}, data.path);
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0);
  EXPECT_TRUE(ingest.requests().empty());
  // The record is deleted, not kept back: turning sharing on later must not send a crash from
  // before.
  EXPECT_TRUE(records_in(outbox).empty());
}

TEST(CrashOutbox, ACrashWhileSharingIsOffLeavesNoRecord) {
  TempDir data;
  const fs::path outbox = data.path / "crash-reports";
  FakeIngest ingest;
  // This mode crashes with sharing off. The decision is made when the crash is recorded, so there
  // is nothing for a later start to pick up.
  auto crashed = run_program({"crash-unshared", "segv", ingest.dsn(), outbox.string()}, data.path);
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  EXPECT_EQ(WTERMSIG(crashed.status), SIGSEGV);
  EXPECT_TRUE(records_in(outbox).empty());
  // A start with sharing on confirms it from the other side: had a record been left in some form,
  // it would be sent now.
  run_program({"start", "on", ingest.dsn(), outbox.string()}, data.path);
  EXPECT_TRUE(ingest.requests().empty());
}

TEST(CrashOutbox, ARecordThatIsNotOneIsDroppedNotSent) {
  // Refused are an empty text, a record that stops after its time line, and text in another
  // format. The header line by itself isn't enough.
  EXPECT_FALSE(crash_reports::read_crash_record(""));
  EXPECT_FALSE(crash_reports::read_crash_record("mivona-crash 1\ntime 5\n"));
  EXPECT_FALSE(crash_reports::read_crash_record("{\"event\":1}"));
  // A small complete record: header fields, then frame addresses with the innermost first, their
  // symbol lines, and the memory map that tells which file an address belongs to.
  auto ok = crash_reports::read_crash_record(
      "mivona-crash 1\ntime 12.5\nrelease r@1\ntype SIGSEGV\nvalue Segmentation fault\nmechanism signalhandler\n"
      "frames\n0x1010\n0x2010\nsymbols\n/bin/p(inner+0x10) [0x1010]\n/lib/l.so(+0x10) [0x2010]\nmaps\n"
      "1000-1800 r-xp 00000000 08:01 1 /bin/p\n2000-3000 r-xp 00000000 08:01 2 /lib/l.so\n");
  ASSERT_TRUE(ok) << ok.error().full();
  ASSERT_EQ(ok->exceptions.size(), 1u);
  const auto& frames = ok->exceptions[0].frames;
  ASSERT_EQ(frames.size(), 2u);
  // The record lists 0x1010 first, and reading it reverses the order. The package comes from the
  // map: 0x2010 lies in 2000-3000, which is /lib/l.so, and 0x1010 in 1000-1800, which is /bin/p.
  EXPECT_EQ(frames[0].instruction_addr, "0x2010") << "the outermost call first";
  EXPECT_EQ(frames[0].package, "/lib/l.so");
  // The name is taken from the symbol line without its offset: "inner+0x10" gives "inner".
  EXPECT_EQ(frames[1].function, "inner");
  EXPECT_EQ(frames[1].package, "/bin/p");
  EXPECT_EQ(ok->images.size(), 2u);
  EXPECT_EQ(ok->release, "r@1");
}

}  // namespace
