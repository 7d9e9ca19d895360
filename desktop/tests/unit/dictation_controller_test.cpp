// The dictation controller: start, the hold rule and hands-free latch, finish, cancel,
// abandon and the watchdog, each with its messages, sounds, history steps and statuses in order.
#include <cstring>

#include "tests/unit/dictation_fixture.hpp"

namespace testing_dictation {
namespace {

using dictation::Insertion;
using platform::microphone::fake::tone;

const std::vector<std::string> kStatusTrail = {"history", "tray", "indicator", "emit", "sound", "step", "escape"};

TEST_F(Fixture, PressStreamsAudioAndReleaseSendsStopWithStatusesInOrder) {
  settings.custom_words = "Mivona, Parakeet\nONNX";
  settings.refine = Json{{"live", false}};
  settings.voice_commands = Json::array({Json{{"phrase", "new line"}}});
  routes = {"refine"};

  dictation::on_press(app);
  ASSERT_EQ(phase(), 1);
  threads.join_all();  // the Escape thread
  ASSERT_TRUE(mic->deliver_f32(tone(440, 0.5, 16000, 0.1)));  // one 100 ms chunk at 16 kHz
  ASSERT_TRUE(eventually([&] { return traffic().size() == 2; }));
  clock.advance(400ms);
  dictation::on_release(app);
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  ASSERT_TRUE(eventually([&] { return saw("escape off") && saw("recording audio finished"); }));

  auto t = traffic();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.front(),
            R"({"type":"start","id":0,"commands":[{"phrase":"new line"}],"cleanup":["refine"],)"
            R"("vocabulary":["Mivona","Parakeet","ONNX"],"layers":{"live":false}})");
  EXPECT_EQ(t[1], "frame 0 1600");
  EXPECT_EQ(t.back(), R"({"type":"stop","id":0,"cleanup":true})");
  for (size_t i = 1; i + 1 < t.size(); ++i) EXPECT_EQ(t[i].rfind("frame 0 ", 0), 0u) << t[i];

  // Every sample that reached the engine also reached the dictation's WAV file.
  {
    std::lock_guard l(m);
    ASSERT_FALSE(wav_writes.empty());
    EXPECT_EQ(wav_writes.front().size(), 1600u);
  }

  // Escape and the end of the WAV file come from threads of their own; the rest is in order.
  EXPECT_EQ(since("recording open", {"recording", "history", "tray", "indicator", "emit", "sound", "step"}),
            (std::vector<std::string>{
                "recording open 0",
                "history begin 0 from the floating window",
                "tray {\"state\":\"recording\"}",
                "indicator {\"state\":\"recording\"}",
                "emit * dictation {\"state\":\"recording\"}",
                "sound Tink",
                "emit indicator level 0.35355338",
                "step Recording stopped",
                "sound Pop",
                "tray {\"state\":\"transcribing\"}",
                "indicator {\"state\":\"transcribing\"}",
                "emit * dictation {\"state\":\"transcribing\"}",
                "recording audio finished",
            }));
  EXPECT_EQ(since("escape", {"escape"}), (std::vector<std::string>{"escape on", "escape off"}));
}

TEST_F(Fixture, FinalResultAfterReleaseEndsTheDictationAsDone) {
  dictate_and_release();
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  pipeline::Final f{"Hello there. ", 0, std::nullopt,
                    std::vector<pipeline::Stage>{{"Transcribed", std::nullopt, "hello there"},
                                                 {"Cleanup", "applied", "Hello there."}}};
  ASSERT_TRUE(eventually([&] { return saw("escape off") && saw("recording audio finished"); }));
  event(0, f);
  EXPECT_EQ(phase(), 0);
  EXPECT_EQ(since("recording end"), (std::vector<std::string>{
                                        "recording end 0 [hello there] [Hello there.]",
                                        "history stages 2",
                                        "step Pasted",
                                        "paste [Hello there.] restore=true",
                                        "history finish {\"state\":\"done\",\"transcript\":\"Hello there.\"}",
                                        "tray {\"state\":\"done\",\"transcript\":\"Hello there.\"}",
                                        "indicator {\"state\":\"done\",\"transcript\":\"Hello there.\"}",
                                        "emit indicator typing false",
                                        "emit * dictation {\"state\":\"done\",\"transcript\":\"Hello there.\"}",
                                    }));
  std::lock_guard l(dict().last_mutex);
  EXPECT_EQ(dict().last, "Hello there.");
}

TEST_F(Fixture, TheFirstDictationHasIdZeroAndIdsCountUp) {
  for (uint64_t id = 0; id < 3; ++id) {
    dictation::on_press(app);
    dictation::cancel(app);
    auto starts = messages_of("start");
    ASSERT_EQ(starts.size(), id + 1);
    EXPECT_EQ(starts.back()["id"], id);
  }
}

struct HoldCase {
  std::chrono::milliseconds held;
  int phase_after_release;  // 1 recording (hands-free), 2 transcribing
};

class HoldRule : public Fixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldRule, ReleaseFinishesOnlyAfterThreeHundredFiftyMilliseconds) {
  dictation::on_press(app);
  clock.advance(GetParam().held);
  dictation::on_release(app);
  EXPECT_EQ(phase(), GetParam().phase_after_release);
}

INSTANTIATE_TEST_SUITE_P(Holds, HoldRule,
                         ::testing::Values(HoldCase{0ms, 1}, HoldCase{349ms, 1}, HoldCase{350ms, 2},
                                           HoldCase{1000ms, 2}, HoldCase{5000ms, 2}));

TEST_F(Fixture, TapStartsHandsFreeAndTheNextPressFinishes) {
  dictation::on_press(app);
  clock.advance(100ms);
  dictation::on_release(app);  // a tap: hands-free
  ASSERT_EQ(phase(), 1);
  clock.advance(10s);
  dictation::on_release(app);  // a stray release changes nothing
  ASSERT_EQ(phase(), 1);
  dictation::on_press(app);
  EXPECT_EQ(phase(), 2);
  dictation::on_release(app);  // the release after the finishing press does nothing
  EXPECT_EQ(phase(), 2);
  EXPECT_EQ(messages_of("start").size(), 1u);
}

TEST_F(Fixture, PressWhileHeldOrTranscribingIsIgnored) {
  dictation::on_press(app);
  dictation::on_press(app);  // held, not hands-free
  EXPECT_EQ(phase(), 1);
  clock.advance(500ms);
  dictation::on_release(app);
  ASSERT_EQ(phase(), 2);
  dictation::on_press(app);
  dictation::toggle(app);
  dictation::cancel(app);  // Escape is not registered while transcribing
  EXPECT_EQ(phase(), 2);
  EXPECT_EQ(messages_of("start").size(), 1u);
  EXPECT_TRUE(messages_of("cancel").empty());
}

TEST_F(Fixture, TrayToggleStartsHandsFreeAndFinishes) {
  dictation::toggle(app);
  ASSERT_EQ(phase(), 1);
  dictation::on_release(app);  // hands-free: a release is ignored
  EXPECT_EQ(phase(), 1);
  dictation::toggle(app);
  EXPECT_EQ(phase(), 2);
}

TEST_F(Fixture, SetUpIncompleteOnlyShowsTheMainWindow) {
  setup_complete = false;
  dictation::on_press(app);
  EXPECT_EQ(phase(), 0);
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_EQ(merged(), std::vector<std::string>{"main window shown"});
}

TEST_F(Fixture, CancelDropsTheRecordingAndClosesTheHistoryAsCancelled) {
  dictation::on_press(app);
  threads.join_all();  // Escape registered
  dictation::cancel(app);
  EXPECT_EQ(phase(), 0);
  threads.join_all();
  EXPECT_TRUE(saw("recording audio finished"));  // on the cancel thread, which stops capture
  EXPECT_EQ(since("recording discard", {"recording discard", "history", "sound", "tray", "indicator", "emit"}),
            (std::vector<std::string>{
                                            "recording discard 0",
                                            "history cancelled",
                                            "sound Pop",
                                            "history finish {\"state\":\"idle\"}",
                                            "tray {\"state\":\"idle\"}",
                                            "indicator {\"state\":\"idle\"}",
                                            "emit indicator typing false",
                                            "emit * dictation {\"state\":\"idle\"}",
                                        }));
  EXPECT_EQ(since("escape", {"escape"}), (std::vector<std::string>{"escape on", "escape off"}));
  auto cancels = messages_of("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].dump(), R"({"type":"cancel","id":0})");
  EXPECT_FALSE(mic->playing());
}

TEST_F(Fixture, MissingFinalEndsWithTranscriptionTookTooLongAfterThirtySeconds) {
  dictate_and_release();
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance(29'999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(phase(), 2) << "abandoned before thirty seconds";
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return phase() == 0; }));
  threads.join_all();
  EXPECT_TRUE(saw("emit * dictation {\"state\":\"error\",\"message\":\"Transcription took too long.\"}"));
  EXPECT_TRUE(saw("recording end 0 [] []"));
  EXPECT_TRUE(saw("sound Basso"));
  EXPECT_EQ(messages_of("cancel").size(), 1u);

  // A final result arriving after the watchdog writes nothing.
  event(0, pipeline::Final{"late words", 0, std::nullopt, std::nullopt});
  EXPECT_FALSE(saw("paste [late words] restore=true"));
  EXPECT_EQ(app.events_named("dictation").back().payload["state"], "error");
}

TEST_F(Fixture, FinalBeforeTheWatchdogMakesTheLateAbandonHarmless) {
  dictate_and_release();
  ASSERT_TRUE(clock.wait_sleepers(1));
  event(0, pipeline::Final{"done in time", 0, std::nullopt, std::nullopt});
  ASSERT_EQ(phase(), 0);
  dictation::on_press(app);  // the next dictation is running when the old watchdog fires
  clock.advance(31s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(phase(), 1);
  EXPECT_FALSE(saw("sound Basso"));
}

TEST_F(Fixture, StopThatCannotBeSentAbandonsAtOnce) {
  dictation::on_press(app);
  channel->close();
  clock.advance(400ms);
  dictation::on_release(app);
  ASSERT_TRUE(eventually([&] { return app.events_named("dictation").back().payload["state"] == "error"; }));
  EXPECT_EQ(phase(), 0);
  auto statuses = app.events_named("dictation");
  EXPECT_EQ(statuses.back().payload["state"], "error");
  EXPECT_EQ(statuses.back().payload["message"], "the speech engine's page is gone");
}

struct NoEngine : Fixture {
  NoEngine() { attach_engine = false; }
};

TEST_F(NoEngine, PressFailsWithSpeechEngineIsntRunning) {
  dictation::on_press(app);
  EXPECT_EQ(phase(), 0);
  EXPECT_EQ(merged(), (std::vector<std::string>{
                          "sound Basso",
                          "history finish {\"state\":\"error\",\"message\":\"Couldn't start recording: speech engine isn't running\"}",
                          "tray {\"state\":\"error\",\"message\":\"Couldn't start recording: speech engine isn't running\"}",
                          "indicator {\"state\":\"error\",\"message\":\"Couldn't start recording: speech engine isn't running\"}",
                          "emit indicator typing false",
                          "emit * dictation {\"state\":\"error\",\"message\":\"Couldn't start recording: speech engine isn't running\"}",
                      }));
  EXPECT_EQ(mic->streams_built(), 0);
}

TEST_F(Fixture, CaptureThatCannotStartCancelsTheEngineAndDropsTheRecording) {
  platform::microphone::fake::FakeOptions o;
  o.has_device = false;
  mic->set_options(o);
  dictation::on_press(app);
  EXPECT_EQ(phase(), 0);
  EXPECT_EQ(messages_of("cancel").size(), 1u);
  EXPECT_TRUE(saw("recording discard 0"));
  EXPECT_FALSE(saw("history begin 0 from the floating window"));
  EXPECT_EQ(app.events_named("dictation").back().payload["message"], "Couldn't start recording: no microphone found");
}

TEST_F(Fixture, AudioThatCannotBeKeptStillDictates) {
  open_audio_error = "disk full";
  dictation::on_press(app);
  EXPECT_EQ(phase(), 1);
  ASSERT_TRUE(mic->deliver_f32(std::vector<float>(1600, 0.1f)));
  dictation::cancel(app);
  threads.join_all();
  std::lock_guard l(m);
  EXPECT_TRUE(wav_writes.empty());
}

TEST_F(Fixture, StartSoundPlaysOnceAndLevelsOnlyWhileTheIndicatorIsLive) {
  live = false;
  dictation::on_press(app);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mic->deliver_f32(std::vector<float>(1600, 0.25f)));
  ASSERT_TRUE(eventually([&] { return traffic().size() == 4; }));
  dictation::cancel(app);
  threads.join_all();
  EXPECT_EQ(player->played(), (std::vector<std::string>{"Tink", "Pop"}));
  EXPECT_TRUE(app.events_named("level").empty());
  EXPECT_EQ(messages_of("start").size(), 1u);
  size_t frames = 0;
  for (const auto& line : traffic()) frames += line.rfind("frame 0 1600", 0) == 0;
  EXPECT_EQ(frames, 3u);
}

TEST_F(Fixture, SoundsOffPlaysNothing) {
  settings.sounds = false;
  dictation::on_press(app);
  ASSERT_TRUE(mic->deliver_f32(std::vector<float>(1600, 0.25f)));
  dictation::cancel(app);
  threads.join_all();
  EXPECT_TRUE(player->played().empty());
}

TEST_F(Fixture, SetLayersSendsOnlyWhileADictationRuns) {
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
    int output_index;  // -1 none
  };
  for (const auto& c : {Case{Insertion::in_place, "in place", 0}, Case{Insertion::typing, "as you speak", 2},
                        Case{Insertion::floating, "from the floating window", -1}}) {
    set_insertion(c.insertion);
    dictation::on_press(app);
    {
      std::lock_guard l(dict().output_mutex);
      EXPECT_EQ(dict().output ? int(dict().output->value.index()) : -1, c.output_index) << c.label;
    }
    EXPECT_TRUE(saw(fmt::format("history begin {} {}", dict().next_id.load() - 1, c.label)));
    dictation::cancel(app);
  }
}

TEST_F(Fixture, CleanupIsSkippedWhenTextIsAlreadyInTheField) {
  routes = {"refine"};
  set_insertion(Insertion::typing);
  dictation::on_press(app);
  {
    std::lock_guard l(dict().output_mutex);
    std::get<dictation::Output::Typing>(dict().output->value).typed = "already typed";
  }
  EXPECT_FALSE(dictation::apply_cleanup(app));
  EXPECT_TRUE(saw("step Cleanup skipped | part of the text was already in the field"));
  {
    std::lock_guard l(dict().output_mutex);
    std::get<dictation::Output::Typing>(dict().output->value).typed.clear();
  }
  EXPECT_TRUE(dictation::apply_cleanup(app));
  routes.clear();
  EXPECT_FALSE(dictation::apply_cleanup(app));
  EXPECT_TRUE(saw("step Cleanup off | no language model here"));
}

TEST_F(Fixture, EscapeFailureIsOnlyLogged) {
  escape_error = "grabbed by another program";
  dictate_and_release();
  ASSERT_TRUE(eventually([&] { return saw("escape off"); }));
  EXPECT_EQ(phase(), 2);
}

TEST_F(Fixture, EngineErrorAbandonsTheRunningDictation) {
  dictation::on_press(app);
  event(0, pipeline::EngineError{"The speech model isn't ready yet."});
  EXPECT_EQ(phase(), 0);
  EXPECT_EQ(app.events_named("dictation").back().payload["message"], "The speech model isn't ready yet.");
  // An error for a dictation that is over changes nothing.
  event(0, pipeline::EngineError{"again"});
  EXPECT_EQ(app.events_named("dictation").back().payload["message"], "The speech model isn't ready yet.");
}

}  // namespace
}  // namespace testing_dictation
