// The dictation worker: live results in the three insertion modes, the final result's commit,
// typing and paste paths with their fallbacks, Return after a voice command, lock-ins and
// checkpoints, and events of a dictation that is no longer current.
#include <atomic>
#include <future>

#include "core/commands.hpp"
#include "core/engine_commands.hpp"
#include "tests/unit/desktop_dictation_fixture.hpp"
#include "tests/unit/scripted_engine.hpp"

namespace testing_dictation {
namespace {

using settings::Insertion;

// Argument order differs from the struct: `live` comes last here but sits before `seq` in
// pipeline::Partial, so most calls can leave it out. `text` is everything heard in the epoch,
// `committed` the settled start of it, and `live`, when given, is what gets shown or marked in
// place of `text`.
pipeline::Partial partial(std::string text, std::string committed, uint64_t seq, uint64_t epoch = 0,
                          std::optional<std::string> live = std::nullopt, bool submit = false) {
  return pipeline::Partial{std::move(text), std::move(committed), std::move(live), seq, epoch, submit};
}

pipeline::Final final_text(std::string text, uint64_t epoch = 0) {
  return pipeline::Final{std::move(text), epoch, std::nullopt, std::nullopt};
}

// Drives the worker by handing it events through event() and then reading the log of what the
// fakes were asked to do. The output start and the finish each run on a thread of their own, so
// the helpers wait for those before a test compares exact lists.
struct Worker : Fixture {
  FakeSession* session = nullptr;

  // Starts an inPlace dictation whose output start opens a session of the scripted input
  // method, and waits until it is attached.
  void start_inline() {
    // The mode and the opener must both be in place before the press, because the press starts the
    // output thread that uses them.
    set_insertion(Insertion::InPlace);
    auto opener = std::make_shared<FakeOpener>(this);
    // Unnamed sessions log a bare "session closed", which the expected lists compare in full; a
    // named one logs "session closed A".
    opener->named = false;
    app.facilities().install<ime::imp::Opener>(opener);
    dictation::on_press(app);
    // The press returns before the session is attached. Until the variant holds an Inline, a
    // partial would find the output still pending, so the state is polled under the mutex the
    // output thread also uses.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(fields().output_mutex);
      return fields().output && std::holds_alternative<std::unique_ptr<dictation::Inline>>(fields().output->value);
    }));
    // Index 0 holds even when a test calls this in a loop, since each call makes a fresh opener.
    // The pointer is borrowed: the running dictation decides when the session closes, so set its
    // answers before the final and don't use it afterwards.
    session = opener->session(0);
    ASSERT_TRUE(session);
  }

  // Takes no lock itself: hold output_mutex while using the reference. The output must be present
  // and hold an Inline; std::get throws for another alternative, and an empty optional must not be
  // dereferenced.
  dictation::Inline& inline_state() {
    return *std::get<std::unique_ptr<dictation::Inline>>(fields().output->value);
  }

  // What reached the field, or was tried on it, in order. A call that answers with an error is
  // listed as well: a failed mark still shows as "mark [hello there]". Steps are left out, so
  // their timing can't disturb a comparison.
  std::vector<std::string> writes() {
    return since("step Started", {"mark", "commit", "cancel marked", "type", "paste", "press", "session closed"});
  }

  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("partial")) out.push_back(e.payload.get<std::string>());
    return out;
  }

  // Needs at least one press before it, as back() on an empty list is undefined; the press itself
  // reports the state "recording".
  Json last_status() { return app.events_named("dictation").back().payload; }

  // Finishes the recording and waits for the finish thread's "stop" (and its history steps).
  // The dictation's output start runs on a thread of its own: it is waited for first, so what
  // it shows never lands among the writes a test looks at.
  void finish_recording() {
    // Compares totals instead of waiting for a single event, so it also works in tests that
    // dictate several times: after the second press there are two "start" messages, and the second
    // "recording" indicator must have come too.
    ASSERT_TRUE(eventually([&] {
      size_t shown = 0;
      for (const auto& e : app.events_named("indicator")) shown += e.payload.value("state", "") == "recording";
      return shown >= messages_of("start").size();
    }));
    // Counted before the release, because the messages of earlier dictations stay in the list;
    // only a stop beyond this count belongs to this recording.
    size_t stops = messages_of("stop").size();
    clock->advance(400ms);
    dictation::on_release(app);
    // The phase changes within on_release, while "stop" comes later from the finish thread. A
    // final sent before the phase has changed would be dropped, as
    // FinalWhileStillRecordingIsNotWritten shows.
    ASSERT_EQ(phase(), dictation::Phase::transcribing);
    ASSERT_TRUE(eventually([&] { return messages_of("stop").size() > stops; }));
  }
};

// Partials only go to the indicator in this mode; the single write is the paste of the final. The
// first partial carries a live text, so "Hello wor" is shown and not "hello wor"; the second has
// none and its plain text is shown.
TEST_F(Worker, FloatingShowsPartialsOnTheIndicatorAndPastesTheFinal) {
  dictation::on_press(app);
  event(0, partial("hello wor", "hello", 1, 0, "Hello wor"));
  event(0, partial("hello world", "hello world", 2));
  finish_recording();
  event(0, final_text("Hello world."));
  EXPECT_EQ(shown(), (std::vector<std::string>{"Hello wor", "hello world"}));
  EXPECT_EQ(writes(), std::vector<std::string>{"paste [Hello world.]"});
  EXPECT_TRUE(saw("step Pasted"));
  EXPECT_EQ(last_status(), (Json{{"state", "done"}, {"transcript", "Hello world."}}));
}

// A trailing "\r" in the final stands for the Return key. It is cut from the pasted words and from
// the transcript, and the key is pressed only after the paste, so the app receives the whole text
// before it is submitted.
TEST_F(Worker, CarriageReturnWritesTheWordsThenPressesReturn) {
  settings.restore_clipboard = false;
  store();
  dictation::on_press(app);
  finish_recording();
  event(0, final_text("send it\r"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"paste [send it]", "press Return"}));
  // The output thread's clean-up step may land anywhere; only the order of these two matters.
  auto steps = since("step Pasted", {"step"});
  // rfind with position 0 can match only at the start of the string, which makes it a test for the
  // prefix.
  std::erase_if(steps, [](const std::string& s) { return s.rfind("step Cleanup", 0) == 0; });
  EXPECT_EQ(steps, (std::vector<std::string>{"step Pasted", "step Pressed Return", "step Inserted | “send it”"}));
  EXPECT_EQ(last_status(), (Json{{"state", "done"}, {"transcript", "send it"}}));
}

// By the time Return fails the words are already in the field, so the failure doesn't turn the
// dictation into an error.
TEST_F(Worker, ReturnThatCannotBePressedStillEndsAsDone) {
  keyboard->fail_action("click Return", "no keyboard");
  dictation::on_press(app);
  finish_recording();
  event(0, final_text("ok\r"));
  EXPECT_EQ(last_status()["state"], "done");
}

// Blanks and a lone Return count as nothing heard: no text is written, no Return is pressed, and
// the state goes back to idle without a transcript.
TEST_F(Worker, EmptyFinalEndsIdleAndDiscardsTheTypingOutput) {
  for (auto mode : {Insertion::Floating, Insertion::Typing}) {
    set_insertion(mode);
    dictation::on_press(app);
    finish_recording();
    // Ids are handed out by incrementing next_id, so next_id - 1 is the dictation just started: 0
    // in the first round and 1 in the second. A fixed 0 would be ignored in the second round as an
    // older dictation's event.
    event(fields().next_id - 1, final_text("  \r"));
    EXPECT_EQ(last_status(), (Json{{"state", "idle"}}));
    EXPECT_TRUE(saw("step Nothing heard"));
    // Held only to the end of this round, so the next press finds the mutex free.
    std::lock_guard l(fields().output_mutex);
    EXPECT_FALSE(fields().output.has_value());
  }
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(Worker, PasteFailureFailsTheDictationWithTheWholeError) {
  clipboard->fail_writes("clipboard owner vanished");
  dictation::on_press(app);
  finish_recording();
  event(0, final_text("words"));
  EXPECT_EQ(last_status(), (Json{{"state", "error"}, {"message", "clipboard owner vanished"}}));
}

// Access is checked when the final arrives, not only at the press. Nothing is pasted then, but the
// text is kept as the last dictation, which is what the message points the user to.
TEST_F(Worker, LostAccessibilityKeepsTheTextForCopyLastDictation) {
  dictation::on_press(app);
  finish_recording();
  permissions->set_trusted(false);  // access lost while the dictation ran
  event(0, final_text("keep me"));
  EXPECT_EQ(last_status()["message"],
            "Mivona lost Accessibility access. Your text is in the menu under \"Copy Last Dictation\".");
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(dict().last(), "keep me");
}

// Committed text is typed only where it continues what was typed before. After "one two", the
// commit "one two three" adds " three"; "one tree" doesn't continue that, so it types nothing and
// leaves the typed text as it was, and the final can still add just " four".
TEST_F(Worker, TypingModeTypesOnlyWhatExtendsTheTypedText) {
  set_insertion(Insertion::Typing);
  dictation::on_press(app);
  event(0, partial("one two thr", "one two", 1));
  event(0, partial("one two three", "one two", 2));       // nothing new is committed
  event(0, partial("one two three four", "one two three", 3));
  event(0, partial("one tree", "one tree", 4));            // rewrites: nothing typed
  finish_recording();
  event(0, final_text("one two three four"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"type [one two]", "type [ three]", "type [ four]"}));
  EXPECT_TRUE(saw("step Typed | “ four”"));
  // The indicator shows what is not yet typed.
  EXPECT_EQ(shown(), (std::vector<std::string>{"thr", "three", "four", ""}));
  EXPECT_EQ(last_status()["transcript"], "one two three four");
}

// Unlike a partial, a final that rewrites typed words is still written. "their going" and "they're
// going" share "the", so the rest, "y're going", is typed; no key is sent to take typed letters
// back. The transcript is the final's own text, not the sum of what was typed.
TEST_F(Worker, TypingModeFinalThatRewritesTypedWordsTypesTheDifference) {
  set_insertion(Insertion::Typing);
  dictation::on_press(app);
  event(0, partial("their going", "their going", 1));
  finish_recording();
  event(0, final_text("they're going"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"type [their going]", "type [y're going]"}));
  EXPECT_EQ(last_status()["transcript"], "they're going");
}

TEST_F(Worker, TypingFailureAtTheEndFailsTheDictation) {
  set_insertion(Insertion::Typing);
  dictation::on_press(app);
  finish_recording();
  // Set after the recording has finished, so the typing of the final is the first to meet the
  // failure.
  keyboard->fail_text_source("display gone");
  event(0, final_text("text"));
  EXPECT_EQ(last_status(), (Json{{"state", "error"}, {"message", "no event source: display gone"}}));
}

// A mark replaces the whole live text, so repeating an equal one would change nothing and is
// skipped, while the indicator is still updated: three partials give two marks and three shown
// texts. The live text takes precedence for the mark as well.
TEST_F(Worker, InlineMarksLiveTextAndSkipsUnchangedMarks) {
  start_inline();
  session->answer.line = platform::Rect{10, 20, 300, 18};
  event(0, partial("hello", "", 1));
  event(0, partial("hello", "", 2));  // same text: indicator only
  event(0, partial("hello there", "hello", 3, 0, "Hello there"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [hello]", "mark [Hello there]"}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"hello", "hello", "Hello there"}));
}

TEST_F(Worker, InlineMarksWithoutACaretLineOrAnAccessibilityTree) {
  // Without a line from the input method the caret is looked up; with no accessibility
  // facility there is none, and the text is marked all the same.
  start_inline();
  event(0, partial("a", "", 1));
  event(0, partial("ab", "", 2));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [a]", "mark [ab]"}));
}

// A lock-in during recording starts a new epoch on both sides. Results of epoch 1 hold only what
// was said after it, so "second part" is committed as it is, while the transcript joins the locked
// text and the final with a blank: "first part second part".
TEST_F(Worker, InlineCommitsTheFinalWithWhatWasLockedIn) {
  start_inline();
  event(0, partial("first part", "first part", 1));
  dictation::locked_in(app);  // the user clicked: "first part" is locked in, checkpoint 1 sent
  EXPECT_EQ(messages_of("checkpoint").at(0).dump(), R"({"type":"checkpoint","id":0,"seq":1})");
  event(0, partial("second", "", 2, 1));
  finish_recording();
  event(0, final_text("second part", 1));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [first part]", "mark [second]", "commit [second part]",
                                                "session closed"}));
  EXPECT_TRUE(saw("step You typed or clicked: live text locked in | “first part”"));
  EXPECT_TRUE(saw("step Committed in place"));
  EXPECT_EQ(last_status()["transcript"], "first part second part");
}

// A partial of an older epoch still contains the locked words. Marking "alpha beta" here would put
// "alpha" into the field a second time, so the event changes neither the field nor the stored
// state.
TEST_F(Worker, InlineIgnoresResultsFromBeforeTheLastCheckpoint) {
  start_inline();
  event(0, partial("alpha", "alpha", 1));
  dictation::locked_in(app);
  event(0, partial("alpha beta", "alpha", 2, 0));  // epoch 0 < 1: from before the checkpoint
  EXPECT_EQ(writes(), std::vector<std::string>{"mark [alpha]"});
  std::lock_guard l(fields().output_mutex);
  EXPECT_EQ(inline_state().epoch, 1u);
  EXPECT_EQ(inline_state().locked, "alpha");
  EXPECT_EQ(inline_state().committed, "alpha");
}

// After the recording has ended the engine isn't told of a lock-in, so its later results still
// begin with the locked words. These are cut off by comparison: with "alpha" locked, "alpha beta"
// is marked as "beta" and the final is committed as "beta gamma". The transcript has "alpha" once.
TEST_F(Worker, LockInWithoutCheckpointCutsTheLockedTextByCommonPrefix) {
  start_inline();
  finish_recording();  // transcribing: a lock-in sends no checkpoint
  event(0, partial("alpha", "alpha", 1));
  dictation::locked_in(app);
  EXPECT_TRUE(messages_of("checkpoint").empty());
  {
    std::lock_guard l(fields().output_mutex);
    // Without a checkpoint no later epoch will mark the point where results stop repeating the
    // locked text; the largest value stands for that, so the cutting goes on to the end.
    EXPECT_EQ(inline_state().locked_epoch, std::numeric_limits<uint64_t>::max());
  }
  event(0, partial("alpha beta", "alpha beta", 2));
  event(0, final_text("alpha beta gamma"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [alpha]", "mark [beta]", "commit [beta gamma]", "session closed"}));
  EXPECT_EQ(last_status()["transcript"], "alpha beta gamma");
}

// The first mark after a checkpoint reports the text before the composition, which is passed on as
// context for the new stretch of speech. The mark of "one", before the checkpoint, sends none.
TEST_F(Worker, MarkedTextStartsAContextWithTheTextBeforeTheCompositionAfterACheckpoint) {
  start_inline();
  event(0, partial("one", "one", 1));
  dictation::locked_in(app);
  session->answer.before = std::string(700, 'x') + "é";
  event(0, partial("two", "", 2, 1));
  auto contexts = messages_of("context");
  ASSERT_EQ(contexts.size(), 1u);
  std::string before = contexts[0]["context"]["before"];
  // The last 600 characters are kept, counted as characters and not bytes: 599 times "x" and the
  // two-byte "é". A count of bytes would leave one "x" fewer.
  EXPECT_EQ(before, std::string(599, 'x') + "é");
  EXPECT_EQ(contexts[0]["context"].size(), 1u);
}

// An error other than a missed reply ends the session at the first failure. It is closed before
// any typing, and only the committed "hello" is typed, since "there" may still change; the final
// then adds " there" to what was typed.
TEST_F(Worker, InputMethodThatStopsRespondingFallsBackToTyping) {
  start_inline();
  session->mark_error = "no active text field";
  event(0, partial("hello there", "hello", 1));
  EXPECT_TRUE(saw("step Input method stopped responding, typing instead | no active text field"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [hello there]", "session closed", "type [hello]"}));
  finish_recording();
  event(0, final_text("hello there"));
  EXPECT_EQ(last_status()["transcript"], "hello there");
  EXPECT_TRUE(saw("type [ there]"));
}

// One reply that misses its time is let pass; a second in a row means no reply is coming.
TEST_F(Worker, InputMethodThatMissesTwoRepliesInARowFallsBackToTyping) {
  start_inline();
  // The missed reply is told apart by this error. After the first one nothing is closed or typed,
  // and the next partial tries a mark again with the whole text, so the missed mark needs no
  // repeat of its own.
  session->mark_error = "input method didn't reply";
  event(0, partial("hello", "", 1));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [hello]"}));
  event(0, partial("hello there", "hello", 2));
  EXPECT_TRUE(saw("step Input method stopped responding, typing instead | input method didn't reply"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [hello]", "mark [hello there]", "session closed", "type [hello]"}));
}

// The real session against an engine stand-in that answers one mark late.
struct LateEngine : Worker {
  testing_ime::PrivateDir runtime;
  testing_ime::ScriptedEngine engine{runtime.dir / "io.mivona.ime.sock"};
  std::atomic<bool> hold_first_mark = true;

  void SetUp() override {
    Worker::SetUp();
    app.manage(std::make_shared<ime::imp::Endpoint>(
        ime::imp::Endpoint{engine_socket(), std::filesystem::read_symlink("/proc/self/exe"), clock}));
    auto sources = std::dynamic_pointer_cast<platform::input_sources::fake::FakeInputSources>(
        app.facility<platform::input_sources::InputSources>());
    ASSERT_TRUE(sources);
    sources->set({"mivona", "xkb:us::eng"}, {"mivona", "xkb:us::eng"}, "xkb:us::eng");
    engine.set_script([this](const Json& r) -> std::vector<std::string> {
      if (r["op"] == "mark" && hold_first_mark.exchange(false)) return {};
      return {testing_ime::ScriptedEngine::ok_for(r)};
    });
    // Listening starts last, so the script is in place before the first request can arrive.
    engine.listen();
  }
  std::filesystem::path engine_socket() const { return runtime.dir / "io.mivona.ime.sock"; }
  // Drops the sequence numbers, so requests compare by operation and text alone.
  std::vector<Json> sent() {
    auto all = engine.requests();
    for (auto& r : all) r.erase("seq");
    return all;
  }
};

TEST_F(LateEngine, OneLateReplyKeepsTheTextInPlaceAndWritesItOnce) {
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(fields().output_mutex);
    return fields().output && std::holds_alternative<std::unique_ptr<dictation::Inline>>(fields().output->value);
  }));
  // The mark blocks until its reply or its deadline, and the reply is being withheld, so the event
  // needs another thread while this one moves the clock.
  auto marking = std::async(std::launch::async, [&] { event(0, partial("hello", "", 1)); });
  ASSERT_TRUE(engine.wait_requests(2));
  // The clock may move only once the wait is registered. Advanced earlier, the time would pass
  // before the deadline was set, and marking.get() could wait for a deadline that nothing reaches.
  ASSERT_TRUE(clock->wait_deadlines(2)) << "the mark waits for its reply";
  clock->advance(500ms);
  marking.get();
  // Sequence number 2 is the unanswered mark, after the begin. Its reply arrives when nobody waits
  // for it any more and must not disturb the next mark or the commit, which have replies of their
  // own.
  engine.send_line(R"({"ok":true,"seq":2})");  // the late reply
  event(0, partial("hello there", "", 2));
  finish_recording();
  event(0, final_text("Hello there."));
  EXPECT_EQ(sent(), (std::vector<Json>{{{"op", "begin"}},
                                       {{"op", "mark"}, {"text", "hello"}},
                                       {{"op", "mark"}, {"text", "hello there"}},
                                       {{"op", "commit"}, {"text", "Hello there."}}}));
  EXPECT_EQ(since("", {"type [", "paste ["}), (std::vector<std::string>{})) << "nothing typed or pasted";
  EXPECT_EQ(last_status(), (Json{{"state", "done"}, {"transcript", "Hello there."}}));
}

// A commit can succeed and still hand text back to be typed. That is not a failure: the marked
// text isn't cancelled, nothing is pasted, and the session closes only after the typing.
TEST_F(Worker, AppThatTakesTypedKeysOnlyGetsTheCommitTyped) {
  start_inline();
  session->commit_answer = "typed instead";
  finish_recording();
  event(0, final_text("typed instead"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"commit [typed instead]", "type [typed instead]", "session closed"}));
  EXPECT_TRUE(saw("step The app only takes typed text, typing it"));
  EXPECT_EQ(last_status()["state"], "done");
}

// One way a failed commit can go: whether access is still held when the final arrives, the error
// the clipboard gives if any, and the status that must result.
struct CommitFallback {
  bool trusted;
  std::optional<std::string> paste_error;
  Json status;
};

TEST_F(Worker, CommitFailureFallsBackToPasteUnlessAccessIsLost) {
  for (const auto& c : {CommitFallback{true, std::nullopt, Json{{"state", "done"}, {"transcript", "words"}}},
                        CommitFallback{true, "no clipboard", Json{{"state", "error"}, {"message", "no clipboard"}}},
                        CommitFallback{false, std::nullopt,
                                       Json{{"state", "error"},
                                            {"message", "Mivona lost Accessibility access. Your text is in the menu under "
                                                        "\"Copy Last Dictation\"."}}}}) {
    // Each round starts from working fakes: the round before may have left access lost or the
    // clipboard failing, and an empty error clears the latter.
    permissions->set_trusted(true);
    clipboard->fail_writes(c.paste_error);
    start_inline();
    session->commit_error = "focused app refused marked text";
    finish_recording();
    // Taken away only after the recording, so the session opens normally and the loss is met at
    // the final.
    permissions->set_trusted(c.trusted);
    event(fields().next_id - 1, final_text("words"));
    EXPECT_EQ(last_status(), c.status);
  }
  // The second paste's text never reached the clipboard, so no Control-V followed it.
  EXPECT_EQ(since("commit", {"commit", "cancel marked", "paste", "clipboard", "session closed"}),
            (std::vector<std::string>{"commit [words]", "cancel marked", "paste [words]", "session closed",
                                      "commit [words]", "cancel marked", "clipboard [words]", "session closed",
                                      "commit [words]", "cancel marked", "session closed"}));
}

// An empty final has nothing to replace the live text with, so "um" must be cleared explicitly or
// it would stay in the field.
TEST_F(Worker, EmptyInlineFinalClearsTheMarkedTextAndEndsIdle) {
  start_inline();
  event(0, partial("um", "", 1));
  finish_recording();
  event(0, final_text(""));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [um]", "cancel marked", "session closed"}));
  EXPECT_EQ(last_status(), (Json{{"state", "idle"}}));
}

// The engine repeats a submitting partial while its epoch lasts, so Return is tied to the epoch
// and not to the event: two partials of epoch 0 press it once. The "\r" never reaches the mark,
// and the mark comes before the key. After the lock-in, epoch 1 may press again.
TEST_F(Worker, SubmittingPartialPressesReturnOncePerEpoch) {
  start_inline();
  event(0, partial("search this", "search this\r", 1, 0, std::nullopt, true));
  event(0, partial("search this", "search this\r", 2, 0, std::nullopt, true));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [search this]", "press Return"}));
  dictation::locked_in(app);  // the Return locked the text in: a new epoch
  event(0, partial("more", "more\r", 3, 1, std::nullopt, true));
  EXPECT_EQ(writes(), (std::vector<std::string>{"mark [search this]", "press Return", "mark [more]", "press Return"}));
}

// Each event carries the id of its dictation and is compared with the current one. Partial, speech
// and final of dictation 0 all arrive while dictation 1 records, and none may show, write or
// change its phase.
TEST_F(Worker, EventsOfAnOlderDictationAreIgnored) {
  dictation::on_press(app);
  dictation::cancel(app);
  dictation::on_press(app);  // dictation 1 runs
  event(0, partial("stale", "stale", 1));
  event(0, pipeline::Speech{true});
  event(0, final_text("stale"));
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(app.events_named("speaking").empty());
  EXPECT_FALSE(saw("step Transcribed"));
  EXPECT_FALSE(saw("step Inserted | “stale”"));
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(phase(), dictation::Phase::recording);
  EXPECT_EQ(last_status()["state"], "recording");
}

// The id is right here but the phase is not: a final is taken only once the recording has been
// finished, so this one leaves the recording running.
TEST_F(Worker, FinalWhileStillRecordingIsNotWritten) {
  dictation::on_press(app);
  event(0, final_text("too early"));
  EXPECT_EQ(phase(), dictation::Phase::recording);
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

// The start is remembered, and the debug entry is written when the speech ends, with the fake
// clock's difference: 1250 ms between the two events.
TEST_F(Worker, SpeechEventsReachTheIndicatorAndTimeTheSpeech) {
  dictation::on_press(app);
  event(0, pipeline::Speech{true});
  clock->advance(1250ms);
  event(0, pipeline::Speech{false});
  EXPECT_EQ(app.events_named("speaking").size(), 2u);
  EXPECT_TRUE(saw("debug speech Speech at=1700000000000 duration=1250"));
}

TEST_F(Worker, SessionThatOpensAfterTheDictationEndedIsClosedAtOnce) {
  set_insertion(Insertion::InPlace);
  dictation::on_press(app);
  dictation::cancel(app);
  // attach_session takes ownership. Dictation 0 is already cancelled, so the session isn't stored
  // and is closed within the call; otherwise the input method would keep a session nobody ends.
  dictation::attach_session(app, 0, std::unique_ptr<ime::imp::Session>(std::make_unique<FakeSession>(this)));
  EXPECT_TRUE(saw("session closed"));
  std::lock_guard l(fields().output_mutex);
  EXPECT_FALSE(fields().output.has_value());
}

TEST_F(Worker, SessionThatCannotOpenMakesTheDictationTypeInstead) {
  set_insertion(Insertion::InPlace);
  auto opener = std::make_shared<FakeOpener>(this);
  opener->failure = "input method didn't respond";
  app.facilities().install<ime::imp::Opener>(opener);
  dictation::on_press(app);
  // Waits until the failed opening has switched the output to typing; before that the partial
  // would meet an output still pending.
  threads.join_all();
  EXPECT_TRUE(saw("step Input method unavailable, typing instead | input method didn't respond"));
  event(0, partial("typed live", "typed live", 1));
  EXPECT_TRUE(saw("type [typed live]"));
}

TEST_F(Worker, LockInThroughTheSessionCallbackIsHandledOnTheWorker) {
  start_inline();
  event(0, partial("by callback", "", 1));
  // The callback can be invoked from a session's own thread, so it only hands the lock-in to the
  // worker; its effect has to be waited for.
  dictation::checkpoint_callback(app)();
  ASSERT_TRUE(eventually([&] { return saw("step You typed or clicked: live text locked in | “by callback”"); }));
}

// The commands through which the engine page reaches the worker.
struct Commands : Worker {
  commands::Table table;
  void SetUp() override {
    Worker::SetUp();
    engine_commands::register_commands(table);
  }
  // Runs the command on the main thread and waits for its answer. The responder is shared because
  // the invocation holds it too. In the answer, index 0 is success and index 2 an error text,
  // which is how the tests below read it.
  platform::Responder::Answer call(std::string name, std::string window, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{std::move(name), std::move(window), std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
};

TEST_F(Commands, DictationEventQueuesForTheWorkerInArrivalOrder) {
  dictation::on_press(app);
  for (int i = 1; i <= 20; ++i) {
    auto a = call("dictation_event", "engine",
                  Json{{"id", 0}, {"event", Json{{"type", "partial"}, {"text", fmt::format("w{}", i)}, {"committed", ""},
                                                 {"seq", i}, {"epoch", 0}}}});
    ASSERT_EQ(a.index(), 0u);
  }
  // A successful answer means only that the event was accepted; the worker shows it later. With
  // all 20 shown, the last must be "w20".
  ASSERT_TRUE(eventually([&] { return shown().size() == 20; }));
  EXPECT_EQ(shown().back(), "w20");
}

TEST_F(Commands, RefusedEventAnswersTheReadersMessageAndQueuesNothing) {
  // The event is complete except for `committed`. It is refused while being read, and the answer
  // names the argument, the command and the missing field.
  auto a = call("dictation_event", "engine",
                Json{{"id", 0}, {"event", Json{{"type", "partial"}, {"text", "x"}, {"seq", 1}, {"epoch", 0}}}});
  ASSERT_EQ(a.index(), 2u);
  EXPECT_EQ(std::get<2>(a), "invalid args `event` for command `dictation_event`: missing field `committed`");
}

TEST_F(Commands, EngineCommandsAreRefusedFromOtherWindows) {
  for (const auto& [name, window] : std::vector<std::pair<std::string, std::string>>{
           {"dictation_event", "main"}, {"attach_engine", "main"}, {"engine_log", "indicator"},
           {"debug_event", "main"}, {"set_layers", "engine"}}) {
    // The arguments are empty, yet the answer speaks of the window: that check comes before any
    // argument is read. A command that moves to another window must be changed here as well.
    auto a = call(name, window, Json::object());
    ASSERT_EQ(a.index(), 2u) << name;
    EXPECT_EQ(std::get<2>(a), fmt::format("Command {} not allowed on window {}", name, window));
  }
}

TEST_F(Commands, AttachEngineReplacesTheChannel) {
  auto second = std::make_shared<platform::fake::FakeChannel>(2);
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  // Built by hand because call() passes no channels: the channel travels beside the arguments,
  // under the same name as the empty object in them.
  platform::Invocation inv{"attach_engine", "engine", Json{{"channel", Json::object()}}, {{"channel", second}}, reply};
  EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
  ASSERT_EQ(reply->wait().index(), 0u);
  dictation::on_press(app);
  // The press is the first to send anything, so the old channel must stay empty and "start" must
  // be the new one's first message.
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_EQ(second->json_messages().at(0)["type"], "start");
}

TEST_F(Commands, SetLayersAndDebugEventReachTheirBodies) {
  EXPECT_EQ(call("set_layers", "debug", Json{{"layers", Json{{"fit", true}}}}).index(), 0u);
  // Layer values are read strictly as booleans, so 1 isn't taken for true.
  EXPECT_EQ(std::get<2>(call("set_layers", "debug", Json{{"layers", Json{{"fit", 1}}}})),
            "invalid args `layers` for command `set_layers`: invalid type: number, expected a boolean");
  EXPECT_EQ(call("debug_event", "engine", Json{{"kind", "vad"}, {"label", "Speech start"}, {"detail", nullptr}}).index(),
            0u);
  EXPECT_FALSE(since("debug vad Speech start at=").empty());
  EXPECT_EQ(call("engine_log", "engine", Json{{"level", "warn"}, {"message", "slow frame"}}).index(), 0u);
}

TEST(CommonPrefix, ComparesWholeCharacters) {
  // The result is a length in bytes, ready for cutting the string: "h" is one byte, "é" two and
  // "l" one, which makes 4. In the next case a comparison by bytes would answer 1 and cut through
  // the middle of a character.
  EXPECT_EQ(dictation::common_prefix("héllo", "hél"), 4u);
  EXPECT_EQ(dictation::common_prefix("é", "è"), 0u);  // same first byte, different characters
  EXPECT_EQ(dictation::common_prefix("", "abc"), 0u);
  EXPECT_EQ(dictation::common_prefix("abc", "abd"), 2u);
}

}  // namespace
}  // namespace testing_dictation
