// The clean-up client against the real helper program with a scripted model in place of the
// system's: starting, numbering, time-outs, restarts, crashes, the status cache and its
// event, the commands, and the text around the caret read through the fake accessibility.
#include "core/cleanup.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "core/commands.hpp"
#include "core/settings.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "protocol/example.hpp"
#include "stores_support.hpp"

namespace {

using cleanup::Cleanup;
using cleanup::CleanupStatus;
using cleanup::Context;
using mivona::Json;
using platform::Responder;
using platform::fake::FakeApp;
using platform::fake::FakeResponder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FakeApp whose resource folder holds the scripted helper under the real helper's name.
struct HelperWorld {
  // Declared first and so destroyed last: the folder with the script, the journal and the helper
  // link outlives the app and the client it manages.
  stores_test::TempDir dir;
  FakeApp app;
  platform::fake::Fakes fakes;
  commands::Table table;

  // Time limits long enough that only a helper that never answers reaches them.
  static constexpr cleanup::Timeouts kPatient{.refine = 30s};

  // Everything a helper needs is in place before the client exists, because the first request may
  // start one. The script is taken by value since the journal path is added to it. With
  // with_helper false the resource folder stays empty, for tests that want no helper or write
  // their own.
  explicit HelperWorld(Json script, cleanup::Timeouts timeouts = kPatient, bool with_helper = true) {
    fs::create_directories(dir.path() / "resources");
    if (with_helper) fs::create_symlink(MIVONA_CLEANUP_SCRIPTED, dir.path() / "resources" / "mivona-cleanup");
    script["journal"] = journal_path().string();
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a helper can read it. The environment variable set next is inherited by every helper
    // and replaces the value of an earlier world, so only one world should be in use at a time.
    std::ofstream(dir.path() / "script.json") << script.dump();
    ::setenv("MIVONA_CLEANUP_SCRIPT", (dir.path() / "script.json").c_str(), 1);
    app.set_paths(platform::Paths{dir.path() / "data", dir.path() / "resources", {}, {}});
    fakes = platform::fake::install_fakes(app);
    // The free functions such as refine and title take only the app and find the client through
    // it, so it must be registered before the first of them is called.
    app.manage(std::make_shared<Cleanup>(timeouts));
    cleanup::register_commands(table);
  }
  Cleanup& state() { return app.state<Cleanup>(); }
  fs::path journal_path() const { return dir.path() / "journal.jsonl"; }
  // Reads the whole file again on each call, so a later call also sees what helpers have written
  // since. Events keep the order of the file, across helper restarts too.
  std::vector<Json> journal(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& line : stores_test::lines_of(stores_test::read_file(journal_path()))) {
      Json j = Json::parse(line);
      if (j["event"] == event) out.push_back(j);
    }
    return out;
  }
  // The requests the helpers read, as "pid:id:op".
  std::vector<std::tuple<int, int64_t, std::string>> requests() const {
    std::vector<std::tuple<int, int64_t, std::string>> out;
    for (const Json& r : journal("request")) out.emplace_back(r["pid"].get<int>(), r["id"].get<int64_t>(), r["op"].get<std::string>());
    return out;
  }
  // Starts from default settings on each call, so fields given to an earlier call don't carry
  // over; the fields passed in then replace single keys.
  void set_settings(const Json& fields) {
    settings::Settings current;
    current.migrated = settings::MIGRATIONS;
    Json s;
    settings::to_json(s, current);
    for (auto& [k, v] : fields.items()) s[k] = v;
    fakes.stores->store("settings.json")->put("settings", s);
  }
  // Sends a command through the table as a page in the given window would and blocks until it is
  // answered. The answer holds JSON at index 0, bytes at index 1 and an error text at index 2.
  Responder::Answer call(const std::string& command, const std::string& window, Json args) {
    auto reply = std::make_shared<FakeResponder>();
    platform::Invocation inv{command, window, std::move(args), {}, reply};
    // The invocation is moved into the handler, but the responder is shared, so it can still be
    // waited on here when the answer comes after handle has returned.
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
};

// True once the process is no longer a child of ours: it was waited for.
bool reaped(int pid) {
  // WNOHANG gives 0 for a child still running and its pid for one that has ended but was not
  // waited for. That second case also collects the child, so a repeated call would then return
  // true: ask once for each pid.
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

Json status_request() { return Json{{"op", "status"}}; }

TEST(CleanupClient, NumbersRequestsFromOnePerHelperAndRestartsAfterAStall) {
  // Only refine gets the short limit of 300 ms; the status and prewarm requests pass their own 5
  // s, so a slow start of the helper isn't mistaken for the stall.
  HelperWorld w(Json{{"answers", {{{"match", "stuck"}, {"stall", true}}}}}, {.refine = 300ms});
  ASSERT_TRUE(w.state().request(w.app, status_request(), 5s));
  ASSERT_TRUE(w.state().request(w.app, Json{{"op", "prewarm"}}, 5s));
  auto r = cleanup::refine(w.app, "stuck", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "cleanup helper didn't answer");
  // Nothing restarts the helper explicitly: the next request finds none running and starts one,
  // with numbering back at 1.
  ASSERT_TRUE(w.state().request(w.app, status_request(), 5s));

  auto seen = w.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Expected journal, with A and B for the two pids: A 1 status, A 2 prewarm, A 3 refine, B 1
  // status. The stalled refine is logged because the helper read it before it stopped answering.
  const int first = std::get<0>(seen[0]);
  const int second = std::get<0>(seen[3]);
  EXPECT_EQ(seen[0], std::make_tuple(first, int64_t{1}, std::string("status")));
  EXPECT_EQ(seen[1], std::make_tuple(first, int64_t{2}, std::string("prewarm")));
  EXPECT_EQ(seen[2], std::make_tuple(first, int64_t{3}, std::string("refine")));
  EXPECT_NE(second, first);
  EXPECT_EQ(seen[3], std::make_tuple(second, int64_t{1}, std::string("status")));
  // The stalled helper was killed and waited for, not left behind.
  EXPECT_TRUE(reaped(first));
}

TEST(CleanupClient, HelperThatDiesMidRequestFailsItAndTheNextRequestStartsAnother) {
  HelperWorld w(Json{{"answers", {{{"match", "crash"}, {"exit", true}}}}});
  auto r = cleanup::refine(w.app, "crash", std::nullopt);
  ASSERT_FALSE(r);
  // A crash gives the same text as a time-out, so callers can't tell the two apart by the error.
  EXPECT_EQ(r.error().full(), "cleanup helper didn't answer");
  auto cleaned = cleanup::refine(w.app, "after", std::nullopt);
  ASSERT_TRUE(cleaned) << cleaned.error().full();
  // With no matching answer in its script the helper returns the dictation itself, which is why
  // many tests expect their input back.
  EXPECT_EQ(*cleaned, "after");
  auto seen = w.requests();
  // Two entries, not three: the request that was lost in the crash is not sent again to the new
  // helper.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(std::get<0>(seen[0]), std::get<0>(seen[1]));
  EXPECT_EQ(std::get<1>(seen[1]), 1);
  EXPECT_TRUE(reaped(std::get<0>(seen[0])));
}

TEST(CleanupClient, ConcurrentRequestsEachGetTheirOwnAnswerOneAtATime) {
  HelperWorld w(Json::object());
  std::vector<std::thread> callers;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves. The initial error would show a caller that never stored a result.
  std::vector<mivona::Result<std::string>> results(6, mivona::Error("not run"));
  for (size_t i = 0; i < results.size(); ++i)
    callers.emplace_back([&, i] { results[i] = cleanup::refine(w.app, "text " + std::to_string(i), std::nullopt); });
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().full();
    EXPECT_EQ(*results[i], "text " + std::to_string(i));
  }
  auto seen = w.requests();
  ASSERT_EQ(seen.size(), results.size());
  // Which thread gets which number is left to chance, so only the order is checked: the helper
  // reads 1 to 6 without a gap or a swap. That holds only if numbering and writing a request
  // happen as one step.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(std::get<1>(seen[i]), static_cast<int64_t>(i + 1));
}

TEST(CleanupClient, RefineGivesUpUnsentWhenTheHelperStaysBusyPastItsLimit) {
  // A title holds the helper; a refine that can't have it within its limit is never sent,
  // so the page's clean-up of a dictation can't be answered after the page gave up on it.
  HelperWorld w(Json{{"answers", {{{"match", "<transcript>"}, {"stall", true}}}}}, {.refine = 200ms, .title = 1s});
  // Storing an available status lets title go straight to its own request, without asking the
  // helper for its status first.
  w.state().store_status({true, std::nullopt});
  std::thread title([&] { EXPECT_EQ(cleanup::title(w.app, "a long meeting"), std::nullopt); });
  while (w.journal("respond").empty()) std::this_thread::sleep_for(5ms);
  // The loop above has seen the helper take up the title, so refine can't get in first. Refine
  // gives up after 200 ms while the title holds the helper until its limit of 1 s, which leaves
  // about 800 ms of slack for a slow machine.
  auto r = cleanup::refine(w.app, "hello", std::nullopt);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole program.
  title.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "cleanup helper is busy");
  for (const auto& [pid, id, op] : w.requests()) EXPECT_NE(op, "refine");
}

TEST(CleanupClient, RequestsTheHelperCouldNotReadAreNeverSent) {
  HelperWorld w(Json::object());
  // Bytes that aren't UTF-8 are replaced, not a reason for the helper to drop the line.
  auto cleaned = cleanup::refine(w.app, "caf\xe9 au lait", Context{.app = "Mail\xff"});
  ASSERT_TRUE(cleaned) << cleaned.error().full();
  // The lone byte 0xE9 begins a longer UTF-8 sequence that the following space doesn't continue,
  // so that one byte becomes U+FFFD and the rest of the text is kept.
  EXPECT_EQ(*cleaned, "caf\uFFFD au lait");
  ASSERT_EQ(w.journal("respond").size(), 1u);
  EXPECT_EQ(w.journal("respond")[0]["prompt"], "<context>\nApp: Mail\uFFFD\n</context>\n<dictation>caf\uFFFD au lait</dictation>");

  // A text longer than the helper reads fails here, and the running helper stays.
  auto huge = cleanup::refine(w.app, std::string(cleanup::imp::kMaxRequestLine, 'a'), std::nullopt);
  // The text alone already fills kMaxRequestLine bytes, so the line with its keys and quotes must
  // be over the limit.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().full(), "the text is too long to clean up");
  ASSERT_TRUE(cleanup::refine(w.app, "again", std::nullopt));
  auto seen = w.requests();
  // The refused text left no entry, and the request after it went to the same pid.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<0>(seen[0]), std::get<0>(seen[1]));
}

TEST(CleanupRequestLine, KeysOfEveryObjectInAscendingOrderOnOneLine) {
  // The keys are given as op, text, context, id and must come out as context, id, op, text. The
  // line break inside the text has to be escaped, because the helper takes a raw one as the end of
  // the request.
  Json request{{"op", "refine"}, {"text", "two\nlines"}, {"context", Context{.app = "a", .window = "w"}.to_json()}, {"id", 7}};
  EXPECT_EQ(cleanup::imp::request_line(request),
            "{\"context\":{\"app\":\"a\",\"window\":\"w\"},\"id\":7,\"op\":\"refine\",\"text\":\"two\\nlines\"}\n");
}

// The requests as the helper reads them and its replies as the core reads them (desktop/
// protocol/cleanup-helper.json, read by the helper's own tests too): a stand-in helper notes
// each line it is sent and answers it with the next example reply.
TEST(CleanupProtocol, RequestsAreTheExamplesAndTheExampleRepliesReadAsWhatTheySay) {
  const Json file = protocol_example::read("cleanup-helper.json");
  HelperWorld w(Json::object(), HelperWorld::kPatient, /*with_helper=*/false);
  const fs::path sent = w.dir.path() / "sent", replies = w.dir.path() / "replies";
  std::vector<std::string> requests;
  {
    std::ofstream out(replies);
    for (const auto& [name, request] : file["requests"].items()) {
      requests.push_back(protocol_example::line(request));
      out << protocol_example::line(file["replies"][name]) << "\n";
    }
  }
  const fs::path helper = w.dir.path() / "resources" / "mivona-cleanup";
  // File descriptor 3 stays open on the replies for the whole loop, so each read takes the next
  // line instead of the first one again. Empty IFS and -r keep leading blanks and backslashes
  // unchanged, and the script exits once the replies run out.
  std::ofstream(helper) << "#!/bin/sh\nwhile IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> '" << sent.string()
                        << "'\n  IFS= read -r reply <&3 || exit 0\n  printf '%s\\n' \"$reply\"\ndone 3<'" << replies.string()
                        << "'\n";
  // A file made by a stream isn't executable, and without that right the client couldn't start it.
  fs::permissions(helper, fs::perms::owner_all);

  // This answer is cached, so title at the end sends no status request of its own; an extra line
  // would shift every reply after it.
  EXPECT_EQ(cleanup::status(w.app), (CleanupStatus{true, std::nullopt}));
  ASSERT_TRUE(w.state().request(w.app, Json{{"op", "prewarm"}}, 30s));
  auto refined = cleanup::refine(w.app, "um so the rollout is on tuesday",
                                 Context{.app = "Mail", .window = "Re: rollout", .before = "Hi Ann,\n", .after = " Thanks.",
                                         .vocabulary = std::vector<std::string>{"Quarvik"}});
  ASSERT_TRUE(refined) << refined.error().full();
  EXPECT_EQ(*refined, file["replies"]["refine"]["text"]);
  auto failed = cleanup::refine(w.app, "the broken link is fixed", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), file["replies"]["refineWithoutContext"]["error"]);
  EXPECT_EQ(cleanup::title(w.app, "we planned the week"), std::optional<std::string>(file["replies"]["title"]["text"]));
  // Compares whole lines in order, so a changed key order, an added field or an additional request
  // fails here even if the replies were read correctly.
  EXPECT_EQ(stores_test::lines_of(stores_test::read_file(sent)), requests);
}

TEST(CleanupStatusCache, HelperAnswerIsCachedAndReachesThePages) {
  HelperWorld w(Json{{"availability", "device_not_eligible"}});
  // The script gives an availability code, and callers get a sentence to show in its place.
  const CleanupStatus unavailable{false, "Not on this computer."};
  EXPECT_EQ(cleanup::status(w.app), unavailable);
  EXPECT_EQ(cleanup::status(w.app), unavailable);
  // The second call was answered from the cache, and so the event went out once as well.
  EXPECT_EQ(w.requests().size(), 1u);
  auto events = w.app.events_named("cleanup-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload, unavailable.to_json());
  // The functions from here on work from the cached status too, which the unchanged request count
  // at the end confirms.
  EXPECT_EQ(cleanup::routes(w.app), std::vector<std::string>{});
  EXPECT_EQ(cleanup::off_reason(w.app), *unavailable.reason);
  EXPECT_EQ(cleanup::title(w.app, "notes"), std::nullopt);
  EXPECT_EQ(w.requests().size(), 1u);  // no title request for an unavailable model
}

TEST(CleanupStatusCache, MissingHelperAnswersUnavailableUncachedEveryTime) {
  HelperWorld w(Json::object(), HelperWorld::kPatient, /*with_helper=*/false);
  for (int i = 0; i < 2; ++i) {
    auto answer = w.call("cleanup_status", "main", Json::object());
    // A missing helper is an ordinary JSON answer with a reason, not a failed command.
    ASSERT_EQ(answer.index(), 0u);
    EXPECT_EQ(std::get<0>(answer), (Json{{"available", false}, {"reason", std::string(cleanup::kNoHelper)}}));
  }
  // This outcome is neither stored nor announced, so each call looks for the helper again.
  EXPECT_EQ(w.state().cached_status(), std::nullopt);
  EXPECT_TRUE(w.app.events_named("cleanup-status").empty());
}

TEST(CleanupRoutes, SettingsDecideBeforeTheHelperIsAsked) {
  struct Case {
    Json settings;
    std::vector<std::string> routes;
    std::string off_reason;
    size_t requests;
  };
  // The first two rows ask the helper once although both routes and off_reason need its status;
  // the last never asks, since the setting settles it. The first row also shows that off_reason
  // returns a text even when there is a route, so that text alone doesn't mean clean-up is off.
  const Case cases[] = {
      {Json::object(), {"apple"}, "no model available", 1},
      {{{"insertion", "typing"}}, {}, "no model available", 1},
      {{{"cleanup", "off"}}, {}, "turned off in Settings", 0},
  };
  for (const auto& c : cases) {
    // A new world for each row starts with an empty cache and journal; otherwise the request
    // counts would add up.
    HelperWorld w(Json::object());
    w.set_settings(c.settings);
    EXPECT_EQ(cleanup::routes(w.app), c.routes) << c.settings;
    EXPECT_EQ(cleanup::off_reason(w.app), c.off_reason) << c.settings;
    EXPECT_EQ(w.requests().size(), c.requests) << c.settings;
  }
}

TEST(CleanupCommands, CleanupTextReachesTheHelperWithItsContextAndAnswersItsError) {
  HelperWorld w(Json{{"answers", {{{"match", "broken"}, {"fail", "the model gave up"}}}}});
  auto ok = w.call("cleanup_text", "engine", {{"text", "hello"}, {"context", {{"app", "Mail"}, {"vocabulary", {"Quarvik"}}, {"extra", 1}}}});
  // The streamed message is evaluated only when the assertion fails, so std::get<2> doesn't throw
  // on a successful answer.
  ASSERT_EQ(ok.index(), 0u) << std::get<2>(ok);
  EXPECT_EQ(std::get<0>(ok), "hello");
  // The unknown key "extra" is accepted and dropped, and context fields that weren't given leave
  // no line in the prompt.
  EXPECT_EQ(w.journal("respond").back()["prompt"],
            "<context>\nApp: Mail\nThe user's spelling of names and terms: Quarvik\n</context>\n<dictation>hello</dictation>");

  auto without = w.call("cleanup_text", "engine", {{"text", "plain"}});
  ASSERT_EQ(without.index(), 0u);
  EXPECT_EQ(w.journal("respond").back()["prompt"], "<dictation>plain</dictation>");

  // A null context counts as none: the call gets as far as the model, whose error text comes back
  // unchanged.
  auto failed = w.call("cleanup_text", "engine", {{"text", "broken"}, {"context", nullptr}});
  ASSERT_EQ(failed.index(), 2u);
  EXPECT_EQ(std::get<2>(failed), "the model gave up");

  // A context field of the wrong type is refused as an argument error that names the whole
  // `context` argument, not the field inside it.
  auto bad = w.call("cleanup_text", "engine", {{"text", "x"}, {"context", {{"app", 5}}}});
  ASSERT_EQ(bad.index(), 2u);
  EXPECT_EQ(std::get<2>(bad), "invalid args `context` for command `cleanup_text`: invalid type: integer `5`, expected a string");

  auto refused = w.call("cleanup_text", "main", {{"text", "x"}});
  ASSERT_EQ(refused.index(), 2u);
  EXPECT_EQ(std::get<2>(refused), "Command cleanup_text not allowed on window main");
}

TEST(CleanupTitle, ReplyIsCutToTwoHundredCharactersThenTrimmed) {
  // The 200th character is a space inside the answer (the helper trims only its ends).
  std::string long_title;
  // 199 letters and the following space make 200 characters but 399 bytes. A cut at 200 bytes
  // would keep only 100 letters, and trimming before the cut would leave the space at the end.
  for (int i = 0; i < 199; ++i) long_title += "\u00e9";  // two bytes each
  long_title += " and more words";
  HelperWorld w(Json{{"answers", {{{"match", "meeting"}, {"text", long_title}}, {{"match", "silence"}, {"fail", "no words"}}}}});
  w.state().store_status({true, std::nullopt});
  auto t = cleanup::title(w.app, "a meeting");
  ASSERT_TRUE(t);
  std::string expected;
  for (int i = 0; i < 199; ++i) expected += "\u00e9";
  EXPECT_EQ(*t, expected);
  // A model error gives no title rather than an error, the same result as for an unavailable
  // model.
  EXPECT_EQ(cleanup::title(w.app, "silence"), std::nullopt);
}

TEST(CleanupContext, ReadsFromObjectsAndFiveValueArrays) {
  struct Case {
    Json json;
    std::optional<Context> context;
    std::string error;
  };
  // Array values stand for app, window, before, after and vocabulary in that order, so the null in
  // third place leaves before unset. An array must have all five, while an object may omit fields,
  // set them to null or carry unknown ones. An incoming nearby is ignored.
  const Case cases[] = {
      {Json::object(), Context{}, ""},
      {{{"app", "Mail"}, {"window", nullptr}, {"nearby", "never"}, {"colour", 1}}, Context{.app = "Mail"}, ""},
      {Json::array({"Mail", "Inbox", nullptr, "after", {"A"}}),
       Context{.app = "Mail", .window = "Inbox", .after = "after", .vocabulary = std::vector<std::string>{"A"}}, ""},
      {Json::array({"Mail"}), std::nullopt, "invalid length 1, expected a context of five values"},
      {{{"vocabulary", "A"}}, std::nullopt, "invalid type: string \"A\", expected a sequence"},
      {"Mail", std::nullopt, "invalid type: string \"Mail\", expected a context"},
  };
  for (const auto& c : cases) {
    auto r = Context::from_json(c.json);
    if (c.context) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().full();
      EXPECT_EQ(*r, *c.context) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().full(), c.error) << c.json;
    }
  }
  EXPECT_EQ(Context{}.to_json().dump(), "{}");
  // An empty vocabulary is still written as [], unlike one that isn't set. The nearby text is left
  // out, so it doesn't reach the helper through this JSON.
  EXPECT_EQ((Context{.app = "a", .after = "b", .vocabulary = std::vector<std::string>{}, .nearby = "n"}.to_json().dump()),
            R"({"app":"a","after":"b","vocabulary":[]})");
}

TEST(CleanupTail, KeepsTheLastCharactersUnlessBlank) {
  const std::tuple<std::string, size_t, std::optional<std::string>> cases[] = {
      {"hello world", 5, "world"},
      {"h\u00e9llo", 4, "\u00e9llo"},
      {"ab", 10, "ab"},
      {"word   ", 3, std::nullopt},
      {"", 3, std::nullopt},
  };
  for (const auto& [text, n, expected] : cases) EXPECT_EQ(cleanup::imp::tail(text, n), expected) << text;
}

TEST(CleanupRead, TakesTheTextAroundTheSelectionButNeverAPasswordField) {
  namespace ax = platform::accessibility;
  using ax::fake::FakeElement;
  struct Case {
    const char* name;
    ax::Role role;
    std::string text;
    ax::TextRange selection;
    Context expected;
  };
  std::string long_before(700, 'b');
  // Selections are start and end offsets in characters: {4, 7} in "one two three" covers "two",
  // and 6 in the accented row falls after the second space. The selected text is left out of
  // nearby as well. For 700 letters, before keeps 600 and nearby all of them. An end of 9 in "abc"
  // is treated as the end of the text, so nothing follows. A password field still gives the app
  // and window names.
  const Case cases[] = {
      {"password field", ax::Role::password_text, "secret", {3, 3}, Context{.app = "Editor", .window = "notes.txt"}},
      {"caret at the start", ax::Role::text_field, "hello", {0, 0},
       Context{.app = "Editor", .window = "notes.txt", .after = "hello", .nearby = "hello"}},
      {"selection", ax::Role::text_field, "one two three", {4, 7},
       Context{.app = "Editor", .window = "notes.txt", .before = "one ", .after = " three", .nearby = "one  three"}},
      {"caret between spaces", ax::Role::text_area, "caf\u00e9   bar", {6, 6},
       Context{.app = "Editor", .window = "notes.txt", .before = "caf\u00e9  ", .after = " bar", .nearby = "caf\u00e9   bar"}},
      {"long text before", ax::Role::text_area, long_before, {700, 700},
       Context{.app = "Editor", .window = "notes.txt", .before = std::string(600, 'b'), .nearby = long_before}},
      {"selection past the end", ax::Role::text_field, "abc", {2, 9},
       Context{.app = "Editor", .window = "notes.txt", .before = "ab", .nearby = "ab"}},
  };
  for (const auto& c : cases) {
    HelperWorld w(Json::object());
    auto& acc = *w.fakes.accessibility;
    // The three elements form a chain from application to window to field, which lets the reader
    // get from the focused field to both names.
    auto app = acc.add(FakeElement{.role = ax::Role::application, .name = "Editor", .pid = 42});
    auto window = acc.add(FakeElement{.role = ax::Role::window, .name = "notes.txt"}, app);
    auto field = acc.add(FakeElement{.role = c.role, .text = c.text, .selection = c.selection}, window);
    acc.set_focused(field);
    acc.set_active_window(window);
    auto read = cleanup::imp::read(w.app);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.expected) << c.name;
    // Every accessibility request must carry the short limit, so that none waits longer than that
    // on an application that doesn't respond.
    for (const auto& r : acc.requests()) EXPECT_EQ(r.timeout, 100ms) << c.name << " " << r.op;
  }
}

TEST(CleanupRead, NothingWhenNoApplicationHasTheFocus) {
  HelperWorld w(Json::object());
  // No focus gives no context at all, as distinct from a context with empty fields.
  EXPECT_EQ(cleanup::imp::read(w.app), std::nullopt);
}

}  // namespace
