#include "core/ime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "core/settings.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "protocol/example.hpp"
#include "tests/unit/fake_clock.hpp"
#include "tests/unit/scripted_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mivona::Json;
using platform::fake::FakeApp;
using testing_ime::PrivateDir;
using testing_ime::ScriptedEngine;
using testing_time::FakeClock;

fs::path own_program() { return fs::read_symlink("/proc/self/exe"); }

// The core's side of the input method against a scripted engine on a real socket in a private
// directory, with the fake input sources, keyboard and clock.
struct ImeSession : ::testing::Test {
  PrivateDir runtime, data;
  FakeApp app{platform::Paths{data.dir, data.dir / "resources", data.dir, runtime.dir}};
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedEngine engine{runtime.dir / "io.mivona.ime.sock"};
  int checkpoints = 0;

  void SetUp() override {
    app.manage(std::make_shared<ime::imp::Endpoint>(ime::imp::Endpoint{{}, own_program(), clock}));
    fakes.input_sources->set({"mivona", "xkb:us::eng"}, {"mivona", "xkb:us::eng"}, "xkb:us::eng");
  }
  void keep_input_method(bool on) {
    auto s = settings::load(app);
    s.keep_input_method = on;
    ASSERT_TRUE(settings::save(app, s));
  }
  mivona::Result<ime::imp::Session::Begun> begin() {
    return ime::imp::Session::begin(app, [this] { ++checkpoints; });
  }
  // Runs begin on a thread of its own and moves the clock 40 ms at each of its pauses until it
  // is done, as its attempts would see time pass.
  mivona::Result<ime::imp::Session::Begun> begin_with_time_passing() {
    auto done = std::async(std::launch::async, [this] { return begin(); });
    // Each pause gets exactly one step, however fast or slow the attempts run.
    for (int k = 1; done.wait_for(0s) != std::future_status::ready;) {
      if (clock->wait_sleeps(k, 100ms)) {
        clock->advance(40ms);
        ++k;
      }
    }
    return done.get();
  }
  std::vector<std::string> keys() { return fakes.keyboard->actions(); }
};

TEST(ImeReplies, LineIsExactlyFourNumbers) {
  struct Case {
    const char* reply;
    bool has_line;
  } cases[] = {
      {R"({"ok":true,"line":[1,2,3,4]})", true},      {R"({"ok":true,"line":[1.5,2,3,4]})", true},
      {R"({"ok":true,"line":[1,2,3]})", false},       {R"({"ok":true,"line":[1,2,3,4,5]})", false},
      {R"({"ok":true,"line":["1","2","3","4"]})", false}, {R"({"ok":true,"line":null})", false},
      {R"({"ok":true})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ime::imp::line(Json::parse(c.reply)).has_value(), c.has_line) << c.reply;
  auto r = ime::imp::line(Json::parse(R"({"line":[10,20,3,17]})"));
  EXPECT_EQ(r->x, 10);
  EXPECT_EQ(r->height, 17);
}

TEST(ImeReplies, BeforeIsAbsentEmptyOrTheText) {
  struct Case {
    const char* reply;
    std::optional<std::string> before;
  } cases[] = {
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":true,"before":null})", ""},
      {R"({"ok":true,"before":5})", ""},
      {R"({"ok":true,"before":"hello "})", "hello "},
  };
  for (const Case& c : cases) EXPECT_EQ(ime::imp::before(Json::parse(c.reply)), c.before) << c.reply;
}

TEST_F(ImeSession, SelectedSourceAfterTheSessionFollowsKeepInputMethod) {
  struct Case {
    const char* name;
    bool keep;
    std::string before;
    std::string after;
  } cases[] = {
      {"layout kept with keepInputMethod", true, "xkb:us::eng", "mivona"},
      {"layout restored without it", false, "xkb:us::eng", "xkb:us::eng"},
      {"another input method restored", true, "anthy", "anthy"},
      {"already selected stays", false, "mivona", "mivona"},
  };
  engine.listen();
  for (const Case& c : cases) {
    keep_input_method(c.keep);
    fakes.input_sources->set({"mivona", "xkb:us::eng", "anthy"}, {"mivona"}, c.before);
    auto begun = begin();
    ASSERT_TRUE(begun) << c.name << ": " << begun.error().full();
    EXPECT_EQ(fakes.input_sources->selected(), "mivona") << c.name;
    begun->session.reset();
    EXPECT_EQ(fakes.input_sources->selected(), c.after) << c.name;
  }
}

TEST_F(ImeSession, BeginNeedsTheInputMethodEnabledAndChangesNothingWithout) {
  engine.listen();
  fakes.input_sources->set({"mivona", "xkb:us::eng"}, {"xkb:us::eng"}, "xkb:us::eng");
  auto begun = begin();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().full(), "input method not enabled");
  EXPECT_TRUE(fakes.input_sources->journal().empty());
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(ImeSession, FieldlessEngineFailsBeginAfterItsAttemptsWithTwoNudgesAndTheSourceBack) {
  keep_input_method(false);
  engine.set_script([](const Json& r) {
    return std::vector<std::string>{Json{{"ok", false}, {"error", "no active text field"}, {"seq", r["seq"]}}.dump()};
  });
  engine.listen();
  auto begun = begin_with_time_passing();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().full(), "no active text field");
  EXPECT_GE(clock->now().time_since_epoch(), 1500ms);
  EXPECT_LT(clock->now().time_since_epoch(), 1600ms);
  EXPECT_EQ(keys(), (std::vector<std::string>{"synthesizer", "press Shift", "release Shift", "synthesizer",
                                              "press Shift", "release Shift"}));
  // Selected again once after the first refusal (a first engine may not know its field), and
  // the layout back at the end.
  EXPECT_EQ(fakes.input_sources->journal(), (std::vector<std::string>{"select mivona", "select xkb:us::eng",
                                                                      "select mivona", "select xkb:us::eng"}));
  EXPECT_GT(engine.requests().size(), 10u);
}

TEST_F(ImeSession, EngineThatIsNotRunningIsStartedBeforeTheAttempts) {
  fs::create_directories(ime::imp::installed_path(app));
  std::ofstream(ime::imp::installed_path(app) / "MivonaIME") << "program";
  fakes.input_sources->on_start = [this] { engine.listen(); };
  auto begun = begin();
  ASSERT_TRUE(begun) << begun.error().full();
  auto journal = fakes.input_sources->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0], "start " + (ime::imp::installed_path(app) / "MivonaIME").string() + " --client " +
                            own_program().string());
  EXPECT_TRUE(keys().empty()) << "no nudge when the first attempt attaches";
}

TEST_F(ImeSession, ServerOfAnotherProgramIsNotTalkedTo) {
  app.manage(std::make_shared<ime::imp::Endpoint>(ime::imp::Endpoint{{}, "/bin/sh", clock}));
  engine.listen();
  auto begun = begin_with_time_passing();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().full(), "the control socket isn't served by Mivona's input method");
  EXPECT_TRUE(engine.requests().empty());
}

// With no program named, the socket may be served by the user's installed copy or by the bundled
// program (which the IBus daemon starts where the input method is installed system-wide), and by
// nothing else. The scripted engine runs in this process, so a link to this program at a place
// makes the engine "that" program.
TEST_F(ImeSession, TheInstalledCopyOrTheBundledProgramMayServe) {
  app.manage(std::make_shared<ime::imp::Endpoint>(ime::imp::Endpoint{{}, {}, clock}));
  engine.listen();
  struct Row {
    const char* name;
    fs::path where;  // empty: neither
  };
  const Row rows[] = {{"installed copy", ime::imp::installed_path(app) / "MivonaIME"},
                      {"bundled program", ime::imp::bundled_path(app) / "MivonaIME"},
                      {"neither", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& dir : {ime::imp::installed_path(app), ime::imp::bundled_path(app)}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    if (!row.where.empty()) fs::create_symlink(own_program(), row.where);
    auto begun = begin_with_time_passing();
    if (row.where.empty()) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().full(), "the control socket isn't served by Mivona's input method");
    } else {
      ASSERT_TRUE(begun) << begun.error().full();
    }
  }
}

TEST_F(ImeSession, RepliesCarryTheirKeysAndBroadcastsNeverCountAsOne) {
  engine.set_script([](const Json& r) -> std::vector<std::string> {
    const std::string op = r["op"];
    if (op == "begin") return {ScriptedEngine::ok_for(r, {{"client", "gtk3-im:gedit"}, {"line", {10, 20, 2, 16}}})};
    if (op == "mark")
      return {R"({"event":"typing","typing":true})", R"({"event":"checkpoint","reason":"key 38","client":""})",
              R"({"event":"typing","typing":"maybe"})", ScriptedEngine::ok_for(r, {{"before", nullptr}})};
    if (r["text"] == "typed") return {ScriptedEngine::ok_for(r, {{"type", ""}})};
    return {ScriptedEngine::ok_for(r)};
  });
  engine.listen();
  auto begun = begin();
  ASSERT_TRUE(begun) << begun.error().full();
  ASSERT_TRUE(begun->line);
  EXPECT_EQ(begun->line->y, 20);
  auto marked = begun->session->mark("live");
  ASSERT_TRUE(marked) << marked.error().full();
  EXPECT_EQ(marked->before, std::optional<std::string>(""));
  EXPECT_EQ(checkpoints, 1);
  auto typing = app.events_named("typing");
  ASSERT_EQ(typing.size(), 1u) << "a typing broadcast without a boolean is ignored";
  EXPECT_EQ(typing[0].target, "indicator");
  EXPECT_EQ(typing[0].payload, true);
  EXPECT_EQ(*begun->session->commit("typed"), std::optional<std::string>(""));
  EXPECT_EQ(*begun->session->commit("inserted"), std::nullopt);
  auto sent = engine.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], (Json{{"op", "mark"}, {"text", "live"}, {"seq", 2}}));
}

// The control lines as the input method reads and writes them (desktop/protocol/
// input-method.json, read by its own tests too): a dictation's requests are the examples, and
// the example replies and broadcasts are taken as what they say.
TEST_F(ImeSession, ADictationsLinesAreTheProtocolExamples) {
  const Json file = protocol_example::read("input-method.json");
  const Json &ask = file["requests"], &reply = file["replies"], &event = file["events"];
  const char* const dictation[] = {"begin", "firstMark", "markAfterTyping", "commit", "cancel"};
  engine.set_script([&](const Json& r) -> std::vector<std::string> {
    if (r == ask["markAfterTyping"]) return {event["checkpoint"].dump(), event["typing"].dump(), reply["markAfterTyping"].dump()};
    if (r == ask["cancel"]) return {event["typingStopped"].dump(), reply["cancel"].dump()};
    for (const char* name : dictation)
      if (r == ask[name]) return {reply[name].dump()};
    // Past the dictation: a refusal and a text to type, under the request's own seq.
    Json other = r["op"] == "mark" ? reply["private"] : reply["commitTyped"];
    other["seq"] = r["seq"];
    return {other.dump()};
  });
  engine.listen();
  auto begun = begin();
  ASSERT_TRUE(begun) << begun.error().full();
  ASSERT_TRUE(begun->line);
  EXPECT_EQ(std::vector<double>({begun->line->x, begun->line->y, begun->line->width, begun->line->height}),
            reply["begin"]["line"].get<std::vector<double>>());
  auto first = begun->session->mark("Thanks");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->before, std::optional<std::string>("")) << "null: nothing known written before";
  auto second = begun->session->mark("for the notes");
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(second->before, std::optional<std::string>("Thanks "));
  ASSERT_TRUE(second->line);
  EXPECT_EQ(second->line->x, 64);
  EXPECT_EQ(checkpoints, 1);
  EXPECT_EQ(*begun->session->commit("for the notes."), std::nullopt);
  ASSERT_TRUE(begun->session->cancel());
  std::vector<Json> typing;
  for (const auto& e : app.events_named("typing")) typing.push_back(e.payload);
  EXPECT_EQ(typing, (std::vector<Json>{true, false}));
  auto sent = engine.requests();
  ASSERT_EQ(sent.size(), std::size(dictation));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].dump(), ask[dictation[i]].dump()) << dictation[i];

  auto refused = begun->session->mark("secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), reply["private"]["error"]);
  EXPECT_EQ(*begun->session->commit("for the notes."), std::optional<std::string>(reply["commitTyped"]["type"]));
}

TEST_F(ImeSession, LateReplyIsNeverTakenForTheNextRequestsAnswer) {
  engine.set_script([](const Json& r) -> std::vector<std::string> {
    if (r["op"] == "mark") return {Json{{"ok", true}, {"seq", 1}, {"before", "stale"}}.dump(), ScriptedEngine::ok_for(r)};
    return {ScriptedEngine::ok_for(r)};
  });
  engine.listen();
  auto begun = begin();
  ASSERT_TRUE(begun);
  auto marked = begun->session->mark("words");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->before, std::nullopt) << "the line that answered request 1 came late";
}

TEST_F(ImeSession, ReplyThatMissesItsTimeFailsTheRequestAndTheSessionCarriesOn) {
  std::atomic<bool> hold = true;
  engine.set_script([&](const Json& r) -> std::vector<std::string> {
    if (r["op"] == "mark" && hold.exchange(false)) return {};  // held back, answered late below
    return {ScriptedEngine::ok_for(r, {{"before", r.value("text", "")}})};
  });
  engine.listen();
  auto begun = begin();
  ASSERT_TRUE(begun);
  auto marking = std::async(std::launch::async, [&] { return begun->session->mark("words"); });
  ASSERT_TRUE(engine.wait_requests(2));
  ASSERT_TRUE(clock->wait_deadlines(2)) << "the mark waits for its reply";
  clock->advance(500ms);
  auto marked = marking.get();
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().full(), "input method didn't reply");

  // The late answer, before the next request and while it waits: neither is its answer.
  engine.send_line(R"({"ok":true,"seq":2,"before":"late"})");
  engine.set_script([&](const Json& r) -> std::vector<std::string> {
    return {R"({"ok":true,"seq":2,"before":"late"})", ScriptedEngine::ok_for(r, {{"before", r.value("text", "")}})};
  });
  marked = begun->session->mark("words again");
  ASSERT_TRUE(marked) << marked.error().full();
  EXPECT_EQ(marked->before, "words again");
  auto committed = begun->session->commit("Final.");
  ASSERT_TRUE(committed) << committed.error().full();
  auto sent = engine.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], (Json{{"op", "commit"}, {"text", "Final."}, {"seq", 4}}));
}

TEST_F(ImeSession, ClosedServerFailsTheNextRequestWithoutWaiting) {
  engine.listen();
  auto begun = begin();
  ASSERT_TRUE(begun);
  engine.close_connections();
  // The clock never moves here: only the closed connection can end the request.
  auto marking = std::async(std::launch::async, [&] { return begun->session->mark("words"); });
  ASSERT_EQ(marking.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(marking.get());
}

// While a shortcut's key is held, its grab keeps the input focus from the field: the session
// selects the input method only once the focus is back, and a request that the engine refuses
// because no field has the focus yet is sent again while the field takes the focus back.
TEST_F(ImeSession, SessionWaitsForTheFocusAndSendsAgainWhileTheFieldTakesItBack) {
  std::vector<std::string> selected_at_wait;
  fakes.input_sources->on_focus_wait = [&] { selected_at_wait.push_back(fakes.input_sources->selected()); };
  std::atomic<int> refusals = 2;
  engine.set_script([&](const Json& r) -> std::vector<std::string> {
    if (r["op"] == "mark" && refusals > 0) {
      --refusals;
      return {Json{{"ok", false}, {"error", "no active text field"}, {"seq", r["seq"]}}.dump()};
    }
    return {ScriptedEngine::ok_for(r)};
  });
  engine.listen();
  auto begun = begin();
  ASSERT_TRUE(begun) << begun.error().full();
  EXPECT_EQ(selected_at_wait, std::vector<std::string>{"xkb:us::eng"}) << "the input method was selected first";

  int k = 1;  // the clock's pauses so far, each moved on by 40 ms
  auto with_time_passing = [&](auto call) {
    auto done = std::async(std::launch::async, call);
    while (done.wait_for(0s) != std::future_status::ready)
      if (clock->wait_sleeps(k, 100ms)) {
        clock->advance(40ms);
        ++k;
      }
    return done.get();
  };
  const auto start = clock->now();
  auto marked = with_time_passing([&] { return begun->session->mark("words"); });
  ASSERT_TRUE(marked) << marked.error().full();
  EXPECT_EQ(selected_at_wait.size(), 2u) << "the mark didn't wait for the focus";
  EXPECT_EQ(clock->now() - start, 80ms);

  // A field that doesn't take the focus back within half a second: the request fails as the
  // engine answered, and nothing was written meanwhile.
  refusals = 1000;
  const auto again = clock->now();
  auto committed = with_time_passing([&] { return begun->session->commit("Final."); });
  ASSERT_TRUE(committed);
  marked = with_time_passing([&] { return begun->session->mark("more"); });
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().full(), "no active text field");
  EXPECT_GE(clock->now() - again, 500ms);
  EXPECT_LT(clock->now() - again, 600ms);
}

TEST_F(ImeSession, RuntimeDirectoryMissingFailsClearlyAndAPathTooLongIsRefused) {
  app.set_paths(platform::Paths{data.dir, data.dir, data.dir, {}});
  auto begun = begin();
  ASSERT_FALSE(begun);
  EXPECT_NE(begun.error().full().find("XDG_RUNTIME_DIR"), std::string::npos);
  app.set_paths(platform::Paths{data.dir, data.dir, data.dir, runtime.dir / std::string(120, 'd')});
  auto too_long = ime::imp::socket_path(app);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().full().find("too long"), std::string::npos);
}

}  // namespace
