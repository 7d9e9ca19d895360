// Whole dictations through the real program on this desktop (see dictation_scene.hpp): the
// words must arrive in the focused entry by paste, the clipboard's earlier text must come back,
// the status events must follow the dictation and the history must record the outcome.
#include <gtest/gtest.h>

#include "dictation_scene.hpp"

namespace {

using namespace dictation_scene;

std::string joined(const std::vector<std::string>& states) {
  std::string out;
  for (const auto& s : states) out += (out.empty() ? "" : " ") + s;
  return out;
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
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(scene.speak());
  std::this_thread::sleep_for(500ms);
  scene.keys.release_shortcut();
  expect_inserted();
}

TEST_F(Dictation, HandsFreeTapStartsAndASecondPressFinishes) {
  scene.keys.tap_shortcut();
  ASSERT_TRUE(scene.program->logged("dictation status {\"state\":\"recording\"}", 5s));
  ASSERT_TRUE(scene.speak());
  std::this_thread::sleep_for(500ms);
  // Still recording after the first tap's release.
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
  ASSERT_TRUE(scene.program->logged("dictation status {\"state\":\"recording\"}", 5s));
  ASSERT_TRUE(scene.speak());
  scene.keys.escape();

  auto history = scene.history(1, 15s);
  ASSERT_EQ(history.size(), 1u) << scene.program->log();
  EXPECT_EQ(history[0]["outcome"].value("kind", ""), "cancelled") << history[0].dump();
  EXPECT_FALSE(scene.fixture->last("entry ", 2s)) << "a cancelled dictation wrote text";
  EXPECT_EQ(scene.clipboard(), "clipboard before");
  EXPECT_TRUE(scene.program->running());
}

// The other two ways of inserting: "as you speak" types the words while the user talks (no
// paste at all); "in place" has no input method to show live text on this desktop, and the
// words must still arrive.
TEST(DictationInsertion, TypingAndInPlaceBothDeliverTheWordsAndLeaveTheClipboard) {
  for (const char* insertion : {"typing", "inPlace"}) {
    SCOPED_TRACE(insertion);
    Scene scene;
    Options options;
    options.insertion = insertion;
    ASSERT_TRUE(scene.start(options)) << scene.problem;
    scene.keys.press_shortcut();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(scene.speak());
    std::this_thread::sleep_for(500ms);
    scene.keys.release_shortcut();

    auto history = scene.history(1, 15s);
    ASSERT_EQ(history.size(), 1u) << scene.program->log();
    EXPECT_EQ(history[0]["outcome"].value("kind", ""), "inserted") << history[0].dump();
    auto entry = scene.fixture->last("entry ", 1s);
    ASSERT_TRUE(entry) << scene.program->log();
    EXPECT_NE(entry->find("orld"), std::string::npos) << *entry;
    std::string clipboard;
    for (int i = 0; i < 30 && (clipboard = scene.clipboard()) != "clipboard before"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clipboard, "clipboard before");
  }
}

// The engine page cannot start (this WebKit runs no WebAssembly, so its voice detector never
// loads): a press ends in the error a missing engine gives, and the program goes on working.
TEST(DictationWithoutEngine, APressEndsWithTheEngineErrorAndTheProgramKeepsRunning) {
  Scene scene;
  Options options;
  options.env = {"JSC_useWebAssembly=0"};
  options.wait_for_engine = false;
  ASSERT_TRUE(scene.start(options)) << scene.problem;
  ASSERT_TRUE(scene.program->logged("speech model ready", 60s)) << scene.program->log();

  for (int round = 0; round < 2; ++round) {
    scene.keys.press_shortcut();
    std::this_thread::sleep_for(200ms);
    scene.keys.release_shortcut();
    ASSERT_TRUE(scene.program->logged("Couldn't start recording: speech engine isn't running", 10s)) << scene.program->log();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(scene.program->lines("speech engine attached").empty()) << "the engine page started after all";
  EXPECT_FALSE(scene.fixture->last("entry ", 1s));
  EXPECT_TRUE(scene.program->running());
  EXPECT_EQ(scene.program->stop(SIGTERM), 0) << scene.program->log();
}

}  // namespace
