// The dictation controller: start, the hold rule and hands-free latch, finish, cancel,
// abandon and the watchdog, each with its messages, sounds, history steps and statuses in order.
#include <cstring>

#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "tests/unit/desktop_dictation_fixture.hpp"

namespace testing_dictation {
namespace {

using settings::Insertion;
using platform::microphone::fake::tone;

const std::vector<std::string> kStatusTrail = {"history", "tray", "indicator", "emit", "sound", "step", "escape"};

// This test needs real threads and a fake clock together. The test thread presses and releases,
// while audio, the stop message and Escape arrive from elsewhere, so each of those is awaited
// before the next step or check.
TEST_F(Fixture, PressStreamsAudioAndReleaseSendsStopWithStatusesInOrder) {
  settings.custom_words = "Mivona, Parakeet\nONNX";
  settings.refine = {{"live", false}};
  settings.voice_commands = std::vector<settings::VoiceCommand>{{std::nullopt, "new line", true, settings::Insert{"\n"}}};
  store();

  dictation::on_press(app);
  ASSERT_EQ(phase(), dictation::Phase::recording);
  wait_for_escape();
  // 16000 samples a second for 0.1 s gives 1600 samples, which is the "frame 0 1600" expected
  // below.
  ASSERT_TRUE(mic->deliver_f32(tone(440, 0.5, 16000, 0.1)));  // one 100 ms chunk at 16 kHz
  // The two messages are the start and the first frame. Waiting for them here keeps the frame
  // ahead of the stop, which would otherwise race with it.
  ASSERT_TRUE(eventually([&] { return traffic().size() == 2; }));
  // 400 ms is past the 350 ms hold limit, so the release finishes the dictation instead of
  // latching it hands-free.
  clock->advance(400ms);
  dictation::on_release(app);
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  // Escape is given back and the stop sound ends on other threads. Without this wait the trail
  // compared below could still be growing.
  ASSERT_TRUE(eventually([&] { return saw("escape off") && !mic->playing(); }));

  auto t = traffic();
  ASSERT_GE(t.size(), 3u);
  // The custom words are split at both the comma and the line break and lose their surrounding
  // spaces, so "Mivona, Parakeet\nONNX" becomes three entries. The refine settings travel as
  // "layers".
  EXPECT_EQ(t.front(),
            R"({"type":"start","id":0,"commands":[{"say":"new line","enabled":true,"does":"insert","text":"\n"}],"cleanup":[],)"
            R"("vocabulary":["Mivona","Parakeet","ONNX"],"layers":{"live":false}})");
  EXPECT_EQ(t[1], "frame 0 1600");
  EXPECT_EQ(t.back(), R"({"type":"stop","id":0,"cleanup":false})");  // no clean-up route here
  // The number of frames between start and stop is left open, since the end of the capture may
  // flush more audio. What is fixed is that nothing but frames of stream 0 stands between the two.
  for (size_t i = 1; i + 1 < t.size(); ++i) EXPECT_EQ(t[i].rfind("frame 0 ", 0), 0u) << t[i];


  // Escape and the end of the WAV file come from threads of their own; the rest is in order.
  // The history's steps, the tray's status line, the statuses and the sounds, in order.
  EXPECT_EQ(since("step Started", {"step", "tray", "emit", "sound"}),
            (std::vector<std::string>{
                "step Started | inserting from the floating window",
                "tray Listening… (Esc to cancel)",
                "emit * dictation {\"state\":\"recording\"}",
                "emit indicator indicator {\"state\":\"recording\"}",
                "sound Tink",
                "emit indicator level 0.35355338",
                "step Recording stopped",
                "step Cleanup off | Needs the clean-up helper and an on-device language model on this computer.",
                "sound Pop",
                "tray Transcribing…",
                "emit indicator indicator {\"state\":\"transcribing\"}",
                "emit * dictation {\"state\":\"transcribing\"}",
            }));
  // Escape is compared on its own because its lines may fall anywhere among the others; only their
  // order relative to each other is fixed.
  EXPECT_EQ(since("escape", {"escape"}), (std::vector<std::string>{"escape on", "escape off"}));
}

TEST_F(Fixture, FinalResultAfterReleaseEndsTheDictationAsDone) {
  dictate_and_release();
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  // The final text ends in a space, yet the paste, the history and the status below carry it
  // without one. The second stage's text differs from the first, which is what makes the Cleanup
  // step show a "-" and a "+" line.
  pipeline::Final f{"Hello there. ", 0, std::nullopt,
                    std::vector<pipeline::Stage>{{"Transcribed", std::nullopt, "hello there"},
                                                 {"Cleanup", "applied", "Hello there."}}};
  // The finishing work must be over before the result is delivered, or its last lines could land
  // inside the trail that starts at "step Transcribed".
  ASSERT_TRUE(eventually([&] { return saw("escape off") && !mic->playing(); }));
  event(0, f);
  EXPECT_EQ(phase(), dictation::Phase::idle);
  // The indicator goes back to idle before the "done" status is broadcast, and both come only
  // after the text has been pasted and logged as inserted.
  EXPECT_EQ(since("step Transcribed", {"step", "paste", "tray", "emit indicator", "emit * dictation"}),
            (std::vector<std::string>{
                "step Transcribed | “hello there”",
                "step Cleanup | applied\n- hello there\n+ Hello there.",
                "step Pasted",
                "paste [Hello there.]",
                "step Inserted | “Hello there.”",
                "tray Ready — set a shortcut in Settings",
                "emit indicator indicator {\"state\":\"idle\"}",
                "emit indicator typing false",
                "emit * dictation {\"state\":\"done\",\"transcript\":\"Hello there.\"}",
            }));
  // The text is on the clipboard, Control-V was pressed, and the history file has the entry.
  EXPECT_EQ(clipboard->writes(), (std::vector<std::string>{"text:Hello there."}));
  // The modifier is pressed and released around the click of V. A missing release would leave
  // Control held down for whatever the user types next.
  EXPECT_EQ(keyboard->actions(),
            (std::vector<std::string>{"synthesizer", "press Control", "click V", "release Control"}));
  auto entry = last_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["outcome"].dump(), R"({"kind":"inserted","text":"Hello there."})");

  // The last transcript has a mutex of its own, so the test takes it even though the dictation is
  // already idle.
  std::lock_guard l(fields().last_mutex);
  EXPECT_EQ(fields().last, "Hello there.");
}

// The clipboard a paste puts back is read as the recording ends, not when the text is due: the
// paste waits for no round trip to the clipboard's owner. The read (on the main thread) starts
// once the stop is out, so the stop doesn't wait for it either.
TEST_F(Fixture, TheClipboardToPutBackIsReadAtTheReleaseAndComesBackAfterThePaste) {
  clipboard->set_text("copied before");
  dictate_and_release();
  // Both conditions are needed: the stop message shows that the recording has ended, and the
  // logged read shows that the old contents were captured before the final result is delivered.
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty() && saw("read clipboard after the stop"); }));
  ASSERT_TRUE(eventually([&] { return saw("escape off") && !mic->playing(); }));
  event(0, pipeline::Final{"Hello there.", 0, std::nullopt, std::nullopt});
  // Only one read is listed and it stands before the paste, so the contents to restore were in
  // hand when the text arrived.
  EXPECT_EQ(since("read clipboard", {"read clipboard", "step Pasted", "paste"}),
            (std::vector<std::string>{"read clipboard after the stop", "step Pasted", "paste [Hello there.]"}));
  // The old text returns some time after the paste, so this polls instead of checking once.
  ASSERT_TRUE(eventually([&] { return clipboard->contents().text == "copied before"; }));
  // Still a single read after the restore: putting the contents back uses what was read at the
  // release and does not ask the clipboard again.
  EXPECT_EQ(since("read clipboard", {"read clipboard"}).size(), 1u);
}

TEST_F(Fixture, TheDictationsRecordingIsStoredAfterThePaste) {
  // Both stores must be managed before the press, because a dictation without the recordings store
  // keeps no audio. They share the test's clock.
  app.manage(std::make_shared<recordings::Recordings>(clock));
  app.manage(std::make_shared<recording_sessions::Sessions>(clock));
  dictate_and_release();
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  ASSERT_TRUE(eventually([&] { return saw("escape off") && !mic->playing(); }));
  event(0, pipeline::Final{"Hello there.", 0, std::nullopt, std::nullopt});
  // Its row reaches the windows once its files are written, after the text is out: the text
  // never waits for them.
  auto stored = since("step Pasted", {"paste", "emit * recordings-changed"});
  // Exactly two lines are expected, so a second change event for the same dictation would fail
  // here as well as a missing one.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "paste [Hello there.]");
  // Only the start of the payload is compared, since the rest describes the stored recording and
  // is not fixed by this test.
  EXPECT_EQ(stored[1].rfind("emit * recordings-changed {\"id\":", 0), 0u) << stored[1];
  auto listed = recordings::list(app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].output, "Hello there.");
}

TEST_F(Fixture, TheFirstDictationHasIdZeroAndIdsCountUp) {
  // Each dictation is cancelled before it produces anything, which shows that a cancelled one uses
  // up its id too. The channel keeps earlier messages, so round id = 2 finds three start messages
  // and reads the last.
  for (uint64_t id = 0; id < 3; ++id) {
    dictation::on_press(app);
    dictation::cancel(app);
    auto starts = messages_of("start");
    ASSERT_EQ(starts.size(), id + 1);
    EXPECT_EQ(starts.back()["id"], id);
  }
}

// One hold length and the phase the release must leave behind.
struct HoldCase {
  std::chrono::milliseconds held;
  dictation::Phase phase_after_release;  // recording (hands-free) or transcribing
};

// Joins the dictation fixture with GoogleTest's parameter interface, so each hold length runs as a
// test with a fresh dictation.
class HoldRule : public Fixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldRule, ReleaseFinishesOnlyAfterThreeHundredFiftyMilliseconds) {
  dictation::on_press(app);
  // The hold is measured on the fake clock, so the cases are exact to the millisecond and the
  // five-second one takes no real time.
  clock->advance(GetParam().held);
  dictation::on_release(app);
  EXPECT_EQ(phase(), GetParam().phase_after_release);
}

// The limit itself counts as a hold: 349 ms still latches hands-free, 350 ms finishes. The zero
// case covers a press and release at the same instant.
INSTANTIATE_TEST_SUITE_P(Holds, HoldRule,
                         ::testing::Values(HoldCase{0ms, dictation::Phase::recording},
                                           HoldCase{349ms, dictation::Phase::recording},
                                           HoldCase{350ms, dictation::Phase::transcribing},
                                           HoldCase{1000ms, dictation::Phase::transcribing},
                                           HoldCase{5000ms, dictation::Phase::transcribing}));

TEST_F(Fixture, TapStartsHandsFreeAndTheNextPressFinishes) {
  dictation::on_press(app);
  clock->advance(100ms);
  dictation::on_release(app);  // a tap: hands-free
  ASSERT_EQ(phase(), dictation::Phase::recording);
  // Ten seconds is far beyond the hold limit, so the next release would finish the dictation if
  // the time since the press were all that counted. Once latched, it must be ignored.
  clock->advance(10s);
  dictation::on_release(app);  // a stray release changes nothing
  ASSERT_EQ(phase(), dictation::Phase::recording);
  dictation::on_press(app);
  EXPECT_EQ(phase(), dictation::Phase::transcribing);
  dictation::on_release(app);  // the release after the finishing press does nothing
  EXPECT_EQ(phase(), dictation::Phase::transcribing);
  // A single start message shows that the finishing press did not also open a second dictation.
  EXPECT_EQ(messages_of("start").size(), 1u);
}

TEST_F(Fixture, PressWhileHeldOrTranscribingIsIgnored) {
  dictation::on_press(app);
  // A second press finishes only a hands-free dictation. Here the key is still held, as with a
  // repeated key event, so the recording goes on and no new start is sent.
  dictation::on_press(app);  // held, not hands-free
  EXPECT_EQ(phase(), dictation::Phase::recording);
  clock->advance(500ms);
  dictation::on_release(app);
  ASSERT_EQ(phase(), dictation::Phase::transcribing);
  // While transcribing, press, toggle and cancel are all refused. The checks below cover the phase
  // and the channel, so a refused call may not send a message either.
  dictation::on_press(app);
  dictation::toggle(app);
  dictation::cancel(app);  // Escape is not registered while transcribing
  EXPECT_EQ(phase(), dictation::Phase::transcribing);
  EXPECT_EQ(messages_of("start").size(), 1u);
  EXPECT_TRUE(messages_of("cancel").empty());
}

TEST_F(Fixture, TrayToggleStartsHandsFreeAndFinishes) {
  // The toggle has no key release to wait for, so it latches at once, and the release that follows
  // is ignored however short the time between them.
  dictation::toggle(app);
  ASSERT_EQ(phase(), dictation::Phase::recording);
  dictation::on_release(app);  // hands-free: a release is ignored
  EXPECT_EQ(phase(), dictation::Phase::recording);
  dictation::toggle(app);
  EXPECT_EQ(phase(), dictation::Phase::transcribing);
}

TEST_F(Fixture, SetUpIncompleteOnlyShowsTheMainWindow) {
  settings.onboarded = false;
  store();
  dictation::on_press(app);
  EXPECT_EQ(phase(), dictation::Phase::idle);
  EXPECT_TRUE(channel->messages().empty());
  // The refusal is silent: no sound, history step, tray line or event, and nothing sent to the
  // engine. The main window is the only answer to the press.
  EXPECT_TRUE(merged().empty());
  app.flush();
  ASSERT_NE(app.window("main"), nullptr);
  EXPECT_TRUE(app.window("main")->is_visible());
}

TEST_F(Fixture, CancelDropsTheRecordingAndClosesTheHistoryAsCancelled) {
  dictation::on_press(app);
  // Escape is registered on another thread. Waiting for it makes sure there is a registration to
  // undo, so "escape on" and "escape off" both appear, in that order.
  wait_for_escape();
  dictation::cancel(app);
  EXPECT_EQ(phase(), dictation::Phase::idle);
  // The capture is stopped on a thread, so the microphone can be checked only once that thread has
  // been joined.
  threads.join_all();
  ASSERT_TRUE(eventually([&] { return saw("escape off"); }));
  EXPECT_FALSE(mic->playing());  // the cancel thread stopped capture
  // A search whose first line never occurs gives an empty list, so this states that a cancelled
  // dictation logs no "Recording stopped" step.
  EXPECT_EQ(since("step Recording stopped", {"step", "sound", "tray", "emit"}), (std::vector<std::string>{}));

  EXPECT_EQ(since("escape", {"escape"}), (std::vector<std::string>{"escape on", "escape off"}));
  auto cancels = messages_of("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].dump(), R"({"type":"cancel","id":0})");
  EXPECT_FALSE(mic->playing());
}

TEST_F(Fixture, MissingFinalEndsWithTranscriptionTookTooLongAfterThirtySeconds) {
  dictate_and_release();
  // The watchdog has to be asleep before the clock moves. Its deadline counts from the time at
  // which it starts to sleep, so an earlier advance would push the end past the thirty seconds
  // checked here.
  ASSERT_TRUE(clock->wait_sleepers(1));
  clock->advance(29'999ms);
  // A real pause, which gives a watchdog woken too early the time to abandon the dictation before
  // the phase is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(phase(), dictation::Phase::transcribing) << "abandoned before thirty seconds";
  // 29,999 ms plus 1 ms is exactly 30,000 ms, so the limit is reached on the last millisecond and
  // not a moment before.
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return phase() == dictation::Phase::idle; }));
  threads.join_all();
  EXPECT_TRUE(saw("emit * dictation {\"state\":\"error\",\"message\":\"Transcription took too long.\"}"));
  auto entry = last_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["outcome"].dump(), R"({"kind":"failed","message":"Transcription took too long."})");
  EXPECT_TRUE(saw("sound Basso"));
  // The engine is told to drop the dictation as well, and told once.
  EXPECT_EQ(messages_of("cancel").size(), 1u);

  // A final result arriving after the watchdog writes nothing.
  event(0, pipeline::Final{"late words", 0, std::nullopt, std::nullopt});
  EXPECT_FALSE(saw("paste [late words] restore=true"));
  // The late result must not replace the error with "done": the last status remains the one the
  // watchdog caused.
  EXPECT_EQ(app.events_named("dictation").back().payload["state"], "error");
}

TEST_F(Fixture, FinalBeforeTheWatchdogMakesTheLateAbandonHarmless) {
  dictate_and_release();
  ASSERT_TRUE(clock->wait_sleepers(1));
  event(0, pipeline::Final{"done in time", 0, std::nullopt, std::nullopt});
  ASSERT_EQ(phase(), dictation::Phase::idle);
  // The next dictation has id 1 while the sleeping watchdog belongs to id 0. A watchdog that
  // looked only at whether something is running would end the wrong one.
  dictation::on_press(app);  // the next dictation is running when the old watchdog fires
  clock->advance(31s);
  threads.join_all();  // the old watchdog has woken and ended
  EXPECT_EQ(phase(), dictation::Phase::recording);
  // The error sound goes with an abandoned dictation, so its absence shows that the old watchdog
  // left no audible trace either.
  EXPECT_FALSE(saw("sound Basso"));
}

TEST_F(Fixture, StopThatCannotBeSentAbandonsAtOnce) {
  dictation::on_press(app);
  // Closed after the press, so the start went through and only the stop fails.
  channel->close();
  clock->advance(400ms);
  dictation::on_release(app);
  // The stop is sent from a thread, so its failure has to be awaited. The clock stays at 400 ms,
  // which shows that the error does not come from the thirty-second watchdog. The press has
  // already emitted a status, so back() has an element to return.
  ASSERT_TRUE(eventually([&] { return app.events_named("dictation").back().payload["state"] == "error"; }));
  EXPECT_EQ(phase(), dictation::Phase::idle);
  auto statuses = app.events_named("dictation");
  EXPECT_EQ(statuses.back().payload["state"], "error");
  EXPECT_EQ(statuses.back().payload["message"], "the speech engine's page is gone");
}

// GoogleTest calls SetUp after the constructor, so the flag is already cleared by the time the
// set-up runs.
struct NoEngine : Fixture {
  NoEngine() { attach_engine = false; }
};

// A press in the first seconds after start, before the engine page attached: the failure shows
// on the indicator as well as in the tray, and the first press after the page attached dictates.
TEST_F(NoEngine, PressFailsWithSpeechEngineIsntRunningOnTheIndicatorUntilThePageAttaches) {
  dictation::on_press(app);
  EXPECT_EQ(phase(), dictation::Phase::idle);
  // The idle state reaches the indicator first and the error last. The other way round, the idle
  // update would replace the message at once. No history step and no Escape line appear, since the
  // dictation never began.
  EXPECT_EQ(merged(), (std::vector<std::string>{
                          "sound Basso",
                          "tray ⚠︎ Couldn't start recording: speech engine isn't running",
                          "emit indicator indicator {\"state\":\"idle\"}",
                          "emit indicator typing false",
                          "emit * dictation {\"state\":\"error\",\"message\":\"Couldn't start recording: speech engine isn't running\"}",
                          "emit indicator indicator {\"state\":\"error\",\"message\":\"Couldn't start recording: speech engine isn't running\"}",
                      }));
  auto* indicator = static_cast<platform::fake::FakeWindow*>(app.window("indicator"));
  ASSERT_NE(indicator, nullptr);
  app.flush();
  EXPECT_TRUE(indicator->is_visible()) << "the failure went only to the tray";
  // The engine is checked before the microphone is opened, so a press that cannot succeed builds
  // no audio stream.
  EXPECT_EQ(mic->streams_built(), 0);

  pipeline::attach(app, channel);
  dictation::on_press(app);
  EXPECT_EQ(phase(), dictation::Phase::recording);
  EXPECT_EQ(messages_of("start").size(), 1u);
  EXPECT_EQ(mic->streams_built(), 1);
}

TEST_F(Fixture, CaptureThatCannotStartCancelsTheEngineAndDropsTheRecording) {
  platform::microphone::fake::FakeOptions o;
  // With no device the capture fails after the engine has already been told to start, so that
  // start has to be taken back.
  o.has_device = false;
  mic->set_options(o);
  dictation::on_press(app);
  EXPECT_EQ(phase(), dictation::Phase::idle);
  EXPECT_EQ(messages_of("cancel").size(), 1u);
  // The history step is written only once the capture runs, so a failed start leaves no "Started"
  // entry.
  EXPECT_FALSE(saw("step Started | inserting from the floating window"));
  EXPECT_EQ(app.events_named("dictation").back().payload["message"], "Couldn't start recording: no microphone found");
}

TEST_F(Fixture, AudioThatIsNotKeptStillDictates) {
  // Without the recordings store no dictation audio is kept: the dictation streams all the same.
  dictation::on_press(app);
  EXPECT_EQ(phase(), dictation::Phase::recording);
  ASSERT_TRUE(mic->deliver_f32(std::vector<float>(1600, 0.1f)));
  ASSERT_TRUE(eventually([&] { return traffic().size() == 2; }));
  EXPECT_EQ(traffic()[1], "frame 0 1600");
  // Ends the recording so that the capture and the dictation's threads are finished before the
  // fixture is taken down.
  dictation::cancel(app);
  threads.join_all();
}

TEST_F(Fixture, StartSoundPlaysOnceAndLevelsOnlyWhileTheIndicatorIsLive) {
  dictation::on_press(app);
  // The threads of the start are joined first, because showing the indicator makes it live;
  // clearing the flag earlier could be undone by them.
  threads.join_all();
  indicator::LIVE = false;  // as if the indicator had been hidden since its output start showed it
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mic->deliver_f32(std::vector<float>(1600, 0.25f)));
  // One start and three frames. The audio goes on to the engine although no level is shown.
  ASSERT_TRUE(eventually([&] { return traffic().size() == 4; }));
  dictation::cancel(app);
  threads.join_all();
  // The start sound plays once for three chunks, not once per chunk, and the cancel adds the stop
  // sound.
  EXPECT_EQ(player->played(), (std::vector<std::string>{"Tink", "Pop"}));
  EXPECT_TRUE(app.events_named("level").empty());
  EXPECT_EQ(messages_of("start").size(), 1u);
  size_t frames = 0;
  for (const auto& line : traffic()) frames += line.rfind("frame 0 1600", 0) == 0;
  EXPECT_EQ(frames, 3u);
}

TEST_F(Fixture, SoundsOffPlaysNothing) {
  settings.sounds = false;
  store();
  dictation::on_press(app);
  ASSERT_TRUE(mic->deliver_f32(std::vector<float>(1600, 0.25f)));
  // Start and cancel each have a sound, so one short dictation covers both with the setting turned
  // off.
  dictation::cancel(app);
  threads.join_all();
  EXPECT_TRUE(player->played().empty());
}

TEST_F(Fixture, SetLayersSendsOnlyWhileADictationRuns) {
  // Without a dictation the call succeeds and sends nothing; while one runs, the layers go out
  // under its id; with a closed channel, the error comes back to the caller.
  ASSERT_TRUE(dictation::set_layers(app, Json{{"fit", false}}).ok());
  EXPECT_TRUE(channel->messages().empty());
  dictation::on_press(app);
  ASSERT_TRUE(dictation::set_layers(app, Json{{"fit", false}}).ok());
  EXPECT_EQ(messages_of("layers").at(0).dump(), R"({"type":"layers","id":0,"layers":{"fit":false}})");
  channel->close();
  EXPECT_FALSE(dictation::set_layers(app, Json::object()).ok());
}

TEST_F(Fixture, InsertionModeChoosesTheInitialOutputAndTheHistoryWording) {
  struct Case {
    Insertion insertion;
    const char* label;
    // Position of the expected alternative in the output variant: 0 for in place, 2 for typing.
    // The floating window has no output at all, which the check below turns into -1.
    int output_index;  // -1 none
  };
  // The in-place dictation's output start waits for the input method meanwhile.
  auto opener = std::make_shared<FakeOpener>(this);
  opener->hold(0);
  app.facilities().install<ime::imp::Opener>(opener);
  for (const auto& c : {Case{Insertion::InPlace, "in place", 0}, Case{Insertion::Typing, "as you speak", 2},
                        Case{Insertion::Floating, "from the floating window", -1}}) {
    set_insertion(c.insertion);
    dictation::on_press(app);
    {
      // Other threads of the dictation use the output too, so it is read under its mutex, and the
      // block lets go of it before the cancel below.
      std::lock_guard l(fields().output_mutex);
      EXPECT_EQ(fields().output ? int(fields().output->value.index()) : -1, c.output_index) << c.label;
    }
    // Lines of earlier rounds stay in the log, but each case has its own label, so a match can
    // come only from the current round.
    EXPECT_TRUE(saw(fmt::format("step Started | inserting {}", c.label)));
    dictation::cancel(app);
  }
  // Lets the held opening go on, so that the output start waiting for it can end and its thread
  // can be joined.
  opener->release(0);
}

TEST_F(Fixture, CleanupIsSkippedWhenTextIsAlreadyInTheField) {
  set_insertion(Insertion::Typing);
  dictation::on_press(app);
  {
    std::lock_guard l(fields().output_mutex);
    // Stands in for words typed during the dictation. The access relies on the Typing insertion
    // set above; with another output std::get would throw.
    std::get<dictation::Output::Typing>(fields().output->value).typed = "already typed";
  }
  // This system has no clean-up route either, yet the reason logged is the text in the field, so
  // that check comes before the one for a route.
  EXPECT_FALSE(dictation::apply_cleanup(app));
  EXPECT_TRUE(saw("step Cleanup skipped | part of the text was already in the field"));
  {
    std::lock_guard l(fields().output_mutex);
    std::get<dictation::Output::Typing>(fields().output->value).typed.clear();
  }
  // No clean-up route on this system: off, with the reason, once nothing is in the field.
  EXPECT_FALSE(dictation::apply_cleanup(app));
  EXPECT_TRUE(saw("step Cleanup off | Needs the clean-up helper and an on-device language model on this computer."));
  // Turned off in Settings takes precedence over the missing route, which still holds here: the
  // reason logged changes to the user's own choice.
  settings.cleanup = settings::CleanupMode::Off;
  store();
  EXPECT_FALSE(dictation::apply_cleanup(app));
  EXPECT_TRUE(saw("step Cleanup off | turned off in Settings"));
}

TEST_F(Fixture, EscapeFailureIsOnlyLogged) {
  keys->refuse(shortcuts::cancel_key());
  dictation::on_press(app);
  clock->advance(400ms);
  dictation::on_release(app);
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  // Both requests (the start's and the finish's) were handed to the shortcuts.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(fields().escape_mutex);
    return fields().escape_serving == 2;
  }));
  app.flush();
  EXPECT_FALSE(saw("escape on"));
  EXPECT_FALSE(keys->is_registered(shortcuts::cancel_key()));
  // Losing the Escape key costs only the shortcut to cancel; the dictation itself carries on to
  // its transcription.
  EXPECT_EQ(phase(), dictation::Phase::transcribing);
}

TEST_F(Fixture, EngineErrorAbandonsTheRunningDictation) {
  dictation::on_press(app);
  // An error for the running id ends the dictation during the recording as well, without a release
  // first, and its text becomes the status message unchanged.
  event(0, pipeline::EngineError{"The speech model isn't ready yet."});
  EXPECT_EQ(phase(), dictation::Phase::idle);
  EXPECT_EQ(app.events_named("dictation").back().payload["message"], "The speech model isn't ready yet.");
  // An error for a dictation that is over changes nothing.
  event(0, pipeline::EngineError{"again"});
  EXPECT_EQ(app.events_named("dictation").back().payload["message"], "The speech model isn't ready yet.");
}

}  // namespace
}  // namespace testing_dictation
