// Whole dictations through the real program on this desktop (see dictation_scene.hpp): the
// words must arrive in the focused entry by paste, the clipboard's earlier text must come back,
// the status events must follow the dictation and the history must record the outcome.
#include <gtest/gtest.h>

#include <algorithm>

#include "dictation_scene.hpp"

namespace {

using namespace dictation_scene;
using desktop_test::eventually;

std::string joined(const std::vector<std::string>& states) {
  std::string out;
  for (const auto& s : states) out += (out.empty() ? "" : " ") + s;
  return out;
}

// What the program logs once a dictation records, and each time its recogniser has read the
// words heard so far (while they are spoken).
const std::string kRecording = "dictation status {\"state\":\"recording\"}";
const std::string kHeard = "transcribed ";

// Speaks while a dictation records: waits until it records, plays the words and waits until
// the recogniser has read them, so the words are in the dictation however slow the machine.
void speak_into_the_dictation(Scene& scene) {
  ASSERT_TRUE(scene.program->logged(kRecording, 5s)) << scene.program->log();
  ASSERT_TRUE(scene.speak());
  ASSERT_TRUE(scene.program->logged(kHeard, 15s)) << "the words weren't heard\n" << scene.program->log();
}

struct Dictation : ::testing::Test {
  Scene scene;

  void SetUp() override {
    ASSERT_TRUE(scene.start()) << scene.problem;
    // The model came through the download path from the test's server.
    ASSERT_FALSE(scene.server.requests_for("/files/encoder-model.int8.onnx").empty());
  }

  // After a dictation that should paste: the words in the entry, the clipboard back, the
  // status events in order and one history entry that says what was inserted.
  void expect_inserted() {
    auto entry = scene.fixture->expect("entry ", 30s);
    ASSERT_TRUE(entry) << scene.program->log();
    EXPECT_NE(entry->find("orld"), std::string::npos) << *entry;

    auto history = scene.history(1, 10s);
    ASSERT_EQ(history.size(), 1u) << scene.program->log();
    EXPECT_EQ(history[0]["outcome"].value("kind", ""), "inserted") << history[0].dump();
    EXPECT_NE(history[0]["outcome"].value("text", "").find("orld"), std::string::npos) << history[0].dump();

    EXPECT_EQ(joined(scene.status_states()), "recording transcribing done") << scene.program->log();
    // The clipboard is given back after the paste has been read.
    std::string clipboard;
    for (int i = 0; i < 30 && (clipboard = scene.clipboard()) != "clipboard before"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clipboard, "clipboard before");
    EXPECT_TRUE(scene.program->running());
  }
};

TEST_F(Dictation, HoldToTalkPastesTheWordsIntoTheFocusedEntryAndRestoresTheClipboard) {
  scene.keys.press_shortcut();
  ASSERT_NO_FATAL_FAILURE(speak_into_the_dictation(scene));
  scene.keys.release_shortcut();
  expect_inserted();
}

TEST_F(Dictation, HandsFreeTapStartsAndASecondPressFinishes) {
  scene.keys.tap_shortcut();
  ASSERT_NO_FATAL_FAILURE(speak_into_the_dictation(scene));
  // Still recording after the first tap's release (handled before the words were heard).
  EXPECT_EQ(joined(scene.status_states()), "recording");
  // The finishing press is held a while: the words are ready before the key goes up, and the
  // paste must still reach the entry (not our own key grab).
  scene.keys.press_shortcut();
  std::this_thread::sleep_for(800ms);
  scene.keys.release_shortcut();
  expect_inserted();
}

TEST_F(Dictation, EscapeWhileRecordingCancelsAndWritesNothing) {
  scene.keys.tap_shortcut();
  ASSERT_TRUE(scene.program->logged(kRecording, 5s));
  ASSERT_TRUE(scene.speak());
  scene.keys.escape();

  auto history = scene.history(1, 15s);
  ASSERT_EQ(history.size(), 1u) << scene.program->log();
  EXPECT_EQ(history[0]["outcome"].value("kind", ""), "cancelled") << history[0].dump();
  EXPECT_FALSE(scene.fixture->last("entry ", 2s)) << "a cancelled dictation wrote text";
  EXPECT_EQ(scene.clipboard(), "clipboard before");
  EXPECT_TRUE(scene.program->running());
}

const std::string kIndicator = "Mivona Indicator";

bool indicator_shown() {
  auto w = window_titled(kIndicator);
  return w && w->viewable;
}

// The history entry's step labels.
std::vector<std::string> step_labels(const mivona::Json& entry) {
  std::vector<std::string> out;
  for (const auto& step : entry.value("steps", mivona::Json::array())) out.push_back(step.value("label", ""));
  return out;
}

// The other two ways of inserting: "as you speak" types the words while the user talks (no
// paste at all); "in place" has no input method to show live text on this desktop, so it types
// them too, and the words must still arrive. Both show the indicator while the dictation runs:
// at the bottom centre of the screen that holds the caret, without taking the keyboard focus;
// it goes when the dictation ends. Afterwards the hint comes back for the focused entry, and
// never for the password entry.
TEST(DictationInsertion, TypingAndInPlaceBothDeliverTheWordsAndLeaveTheClipboard) {
  for (const char* insertion : {"typing", "inPlace"}) {
    SCOPED_TRACE(insertion);
    Scene scene;
    Options options;
    options.insertion = insertion;
    ASSERT_TRUE(scene.start(options)) << scene.problem;
    const unsigned long focus_before = input_focus();
    scene.keys.press_shortcut();
    ASSERT_NO_FATAL_FAILURE(speak_into_the_dictation(scene));

    ASSERT_TRUE(eventually(indicator_shown, 5s)) << scene.program->log();
    auto shown = window_titled(kIndicator);
    ASSERT_TRUE(shown);
    // The screen is 1280 x 800 with no panels: 16 points above the bottom, 40 high, on screen.
    EXPECT_EQ(shown->y, 800 - 16 - 40);
    EXPECT_GE(shown->x, 0);
    EXPECT_LE(shown->x + shown->width, 1280);
    EXPECT_EQ(shown->height, 40);
    EXPECT_EQ(input_focus(), focus_before) << "showing the indicator took the keyboard focus";
    EXPECT_TRUE(screenshot(std::string("indicator-dictation-") + insertion));
    scene.keys.release_shortcut();

    auto history = scene.history(1, 15s);
    ASSERT_EQ(history.size(), 1u) << scene.program->log();
    EXPECT_EQ(history[0]["outcome"].value("kind", ""), "inserted") << history[0].dump();
    const auto steps = step_labels(history[0]);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Pasted"), 0) << history[0].dump();
    if (std::string(insertion) == "inPlace") {
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "Input method unavailable, typing instead"), 1)
          << history[0].dump();
    }
    // The entry reports each change; typing brings the words in a few letters at a time.
    std::optional<std::string> entry;
    while ((entry = scene.fixture->expect("entry ", 15s)) && entry->find("orld") == std::string::npos) {
    }
    ASSERT_TRUE(entry) << "the words never reached the entry\n" << scene.program->log();
    std::string clipboard;
    for (int i = 0; i < 30 && (clipboard = scene.clipboard()) != "clipboard before"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clipboard, "clipboard before");
    if (std::string(insertion) == "typing") continue;

    // The end of the dictation hid the indicator; the hint then comes back for the entry that
    // kept the focus, emptied here, and goes for the password entry.
    ASSERT_TRUE(scene.program->logged("dictation status {\"state\":\"done\"", 5s));
    scene.fixture->send("focus password");
    ASSERT_TRUE(scene.fixture->expect("focused Password", 2s));
    EXPECT_TRUE(eventually([] { return !indicator_shown(); }, 3s)) << "the hint stayed for a password entry";
    std::this_thread::sleep_for(1500ms);  // six turns of the hint's watcher
    EXPECT_FALSE(indicator_shown()) << "the hint showed for a password entry";
    scene.fixture->send("set-entry ");
    scene.fixture->send("focus entry");
    ASSERT_TRUE(scene.fixture->expect("focused Entry", 2s));
    EXPECT_TRUE(eventually(indicator_shown, 5s)) << "no hint for the focused entry\n" << scene.program->log();
    EXPECT_TRUE(screenshot("indicator-hint"));
    scene.fixture->send("focus password");
    EXPECT_TRUE(eventually([] { return !indicator_shown(); }, 3s)) << "the hint stayed for a password entry";
  }
}

// The engine page cannot start: its WebKit runs no WebAssembly (JavaScriptCore's option
// useWasm off), so the voice-activity model never loads and every start-up attempt fails. The
// test checks that premise in the log before it presses: the option was taken and the page
// reported its failed start, naming WebAssembly as the reason. A press then ends in the error a
// missing engine gives, and the program goes on working.
TEST(DictationWithoutEngine, APressEndsWithTheEngineErrorAndTheProgramKeepsRunning) {
  Scene scene;
  Options options;
  options.env = {"JSC_useWasm=0"};
  options.wait_for_engine = false;
  ASSERT_TRUE(scene.start(options)) << scene.problem;
  auto& program = *scene.program;
  ASSERT_TRUE(eventually([&] {
    return program.count("speech engine failed to start") > 0 || program.count("speech engine attached") > 0;
  }, 60s)) << program.log();
  ASSERT_EQ(program.count("invalid option"), 0u) << "this WebKit doesn't know the option\n" << program.log();
  ASSERT_EQ(program.count("speech engine attached"), 0u) << "the engine page started\n" << program.log();
  // Failed for the reason meant, not a passing fault (a slow asset, a busy core) that a later
  // attempt would get past.
  const auto failures = program.lines("speech engine failed to start");
  ASSERT_FALSE(failures.empty());
  ASSERT_NE(failures.front().find("WebAssembly"), std::string::npos) << program.log();
  ASSERT_TRUE(program.logged("speech model ready", 60s)) << program.log();

  const std::string engine_error = "dictation failed: Couldn't start recording: speech engine isn't running";
  for (size_t round = 1; round <= 2; ++round) {
    scene.keys.tap_shortcut();
    ASSERT_TRUE(eventually([&] { return program.count(engine_error) == round; }, 10s))
        << "press " << round << "\n" << program.log();
  }
  EXPECT_TRUE(program.lines("speech engine attached").empty()) << "the engine page started after all\n" << program.log();
  for (const auto& line : program.lines("speech engine failed to start"))
    EXPECT_NE(line.find("WebAssembly"), std::string::npos) << line;
  EXPECT_FALSE(scene.fixture->last("entry ", 1s));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(SIGTERM), 0) << program.log();
}

}  // namespace
