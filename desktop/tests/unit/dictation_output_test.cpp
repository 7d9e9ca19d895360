// The output start of a dictation: the context it reads and records, the indicator it shows,
// the input-method session it opens in place (or typing when there is none), and what becomes
// of a session that opens after its dictation ended or another one began.
#include "tests/unit/desktop_dictation_fixture.hpp"

namespace testing_dictation {
namespace {

using settings::Insertion;

pipeline::Partial partial(std::string text, std::string committed, uint64_t seq) {
  return pipeline::Partial{std::move(text), std::move(committed), std::nullopt, seq, 0, false};
}
pipeline::Final final_text(std::string text) { return pipeline::Final{std::move(text), 0, std::nullopt, std::nullopt}; }

struct Output : Fixture {
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>(this);

  void SetUp() override {
    Fixture::SetUp();
    app.set_monitors({platform::Monitor{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, true},
                      platform::Monitor{"right", {1920, 0, 1280, 800}, {1920, 0, 1280, 800}, 1, false}});
    indicator::imp::reset_placement();
  }
  void TearDown() override {
    for (size_t n = 0; n < 4; ++n) opener->release(n);  // nothing stays waiting past the test
    Fixture::TearDown();
  }
  void with_input_method() { app.facilities().install<ime::imp::Opener>(opener); }
  void finish_recording() {
    clock->advance(400ms);
    dictation::on_release(app);
    ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  }
  std::vector<std::string> indicator_window() {
    return static_cast<platform::fake::FakeWindow&>(*app.window("indicator")).calls();
  }
  int output_index() {
    std::lock_guard l(fields().output_mutex);
    return fields().output ? int(fields().output->value.index()) : -1;
  }
  const dictation::Inline* live() {
    std::lock_guard l(fields().output_mutex);
    if (!fields().output) return nullptr;
    auto* slot = std::get_if<std::unique_ptr<dictation::Inline>>(&fields().output->value);
    return slot ? slot->get() : nullptr;
  }
  ime::imp::Session* live_session() {
    auto* s = live();
    return s ? s->ime_session.get() : nullptr;
  }
};

TEST_F(Output, InPlaceWithoutAnInputMethodTypesTheWordsAsTheyComeNotAPasteAtTheEnd) {
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);
  threads.join_all();
  // The reason depends on this machine's session (no runtime directory, no engine running).
  EXPECT_FALSE(since("step Input method unavailable, typing instead", {"step Input method unavailable"}).empty());
  event(0, partial("hello there", "hello", 1));
  finish_recording();
  event(0, final_text("hello there"));
  EXPECT_EQ(since("step Started", {"type [", "paste"}), (std::vector<std::string>{"type [hello]", "type [ there]"}));
  EXPECT_TRUE(clipboard->writes().empty());
  EXPECT_EQ(app.events_named("dictation").back().payload.dump(), R"({"state":"done","transcript":"hello there"})");
}

TEST_F(Output, InPlaceSessionShowsLiveTextAndCommitsTheFinal) {
  with_input_method();
  opener->line = platform::Rect{2400, 300, 0, 18};
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);
  threads.join_all();
  ASSERT_EQ(opener->begun(), 1u);
  EXPECT_TRUE(saw("step Input method attached"));
  // The indicator was shown for the dictation and then moved to the line the input method reported.
  auto calls = indicator_window();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show"), calls.end());
  EXPECT_EQ(calls.back(), "position:2340,744");
  EXPECT_TRUE(saw(R"(emit indicator indicator {"state":"recording"})"));

  event(0, partial("hello", "", 1));
  opener->checkpoint()();  // the user clicked in the field: the worker locks the live text in
  ASSERT_TRUE(eventually([&] { return saw("step You typed or clicked: live text locked in | “hello”"); }));
  finish_recording();
  event(0, final_text("hello world"));
  EXPECT_EQ(since("step Started", {"mark", "commit", "cancel marked", "type", "paste", "session closed"}),
            (std::vector<std::string>{"mark [hello]", "commit [world]", "session closed A"}));
}

TEST_F(Output, SessionThatFailsMakesTheDictationTypeAndOtherModesOpenNone) {
  with_input_method();
  opener->failure = "input method didn't respond";
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);
  threads.join_all();
  EXPECT_EQ(output_index(), 2);
  EXPECT_TRUE(saw("step Input method unavailable, typing instead | input method didn't respond"));
  dictation::cancel(app);
  threads.join_all();

  for (auto mode : {Insertion::Typing, Insertion::Floating}) {
    set_insertion(mode);
    dictation::on_press(app);
    threads.join_all();
    dictation::cancel(app);
    threads.join_all();
  }
  EXPECT_EQ(opener->begun(), 1u) << "only the in-place dictation asks for a session";
}

TEST_F(Output, EscapeBeforeTheSessionOpensClosesItAtOnceAndLeavesTheOutputEmpty) {
  with_input_method();
  opener->hold(0);
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);
  ASSERT_TRUE(opener->asked(1));
  EXPECT_EQ(output_index(), 0) << "pending while the input method is asked";
  dictation::cancel(app);
  opener->release(0);
  threads.join_all();
  EXPECT_TRUE(saw("session closed A"));
  EXPECT_EQ(output_index(), -1);
  EXPECT_FALSE(saw("step Input method attached"));
}

TEST_F(Output, CancelAndAnImmediateNewPressNeverHandTheOldSessionToTheNewDictation) {
  with_input_method();
  opener->hold(0);
  opener->hold(1);
  opener->line = platform::Rect{2400, 300, 0, 18};
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);  // dictation 0
  ASSERT_TRUE(opener->asked(1));
  dictation::cancel(app);
  dictation::on_press(app);  // dictation 1, at once
  ASSERT_TRUE(opener->asked(2));
  const size_t placed_before = indicator_window().size();

  // Dictation 0's input method answers first, while dictation 1 still waits for its own.
  opener->release(0);
  ASSERT_TRUE(eventually([&] { return saw("session closed A"); }));
  EXPECT_EQ(output_index(), 0) << "dictation 1 still waits for its own session";
  EXPECT_EQ(indicator_window().size(), placed_before) << "the old session's line moved the indicator";

  opener->release(1);
  threads.join_all();
  EXPECT_EQ(live_session(), opener->session(1));
  EXPECT_FALSE(saw("session closed B"));
}

TEST_F(Output, ContextIsReadAndRecordedOnlyWhenCleanupContextIsOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    settings.cleanup_context = on;
    store();
    app.clear_events();
    dictation::on_press(app);
    threads.join_all();
    // Nothing readable in the focused field here: an empty context, still recorded.
    EXPECT_EQ(saw("step Read context | 0 characters before the cursor, 0 after, 0 in the field"), on);
    EXPECT_EQ(!since("debug context Terms on screen").empty(), on);
    // No clean-up route: no warm-up and no context for the engine page.
    EXPECT_TRUE(messages_of("context").empty());
    EXPECT_TRUE(saw(R"(emit indicator indicator {"state":"recording"})"));
    dictation::cancel(app);
    threads.join_all();
  }
}

}  // namespace
}  // namespace testing_dictation
