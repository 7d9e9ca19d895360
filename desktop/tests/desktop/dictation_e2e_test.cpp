// Whole dictations through the real program on this desktop (see dictation_scene.hpp): the
// words must arrive in the focused entry by paste, the clipboard's earlier text must come back,
// the status events must follow the dictation and the history must record the outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "base/json.hpp"
#include "dictation_scene.hpp"

namespace {

using namespace dictation_scene;
using desktop_test::eventually;

// The viewable top-level window of that exact name, or 0.
::Window viewable_window(::Display* dpy, const std::string& name) {
  XSync(dpy, False);
  auto previous = XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });  // windows may vanish meanwhile
  ::Window root, parent, *children = nullptr, found = 0;
  unsigned n = 0;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(dpy, children[i], &title) && title) {
      if (name == title && XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable) found = children[i];
      XFree(title);
    }
  }
  if (children) XFree(children);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return found;
}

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

  // The dictation is also a recording: its audio, its transcript and its record in the store,
  // handed to the main window's Recordings section, which shows it once the window opens.
  void expect_kept_as_recording() {
    const fs::path store = scene.data / "recordings";
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(store)) dirs.push_back(e.path());
    ASSERT_EQ(dirs.size(), 1u) << scene.program->log();
    const fs::path dir = dirs[0];
    // Stored once the text is out, and then handed to the windows as its one row.
    ASSERT_TRUE(scene.program->logged("recording " + dir.filename().string() + " changed", 15s)) << scene.program->log();
    auto record = mivona::parse_json_strict(read_text(dir / "recording.json"));
    ASSERT_TRUE(record) << read_text(dir / "recording.json");
    EXPECT_EQ((*record)["id"], dir.filename().string());
    EXPECT_EQ((*record)["kind"], "dictation");
    EXPECT_EQ((*record)["title"], "Dictation");
    EXPECT_NE((*record)["output"].get<std::string>().find("orld"), std::string::npos) << record->dump();
    EXPECT_EQ((*record)["source"]["transcription"]["by"], "device") << record->dump();
    EXPECT_GT(fs::file_size(dir / "you.wav"), 44u + 16000u) << "less than half a second of audio was kept";
    EXPECT_NE(read_text(dir / "transcript.jsonl").find(R"("id":"you-0")"), std::string::npos);
    for (const fs::path& p : {store, dir, dir / "recording.json", dir / "you.wav", dir / "transcript.jsonl"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, fs::is_directory(p) ? 0700u : 0600u) << p;
    }

    // Launching the program again opens its main window on the Recordings section.
    desktop_test::Program again;
    again.start();
    EXPECT_EQ(again.wait_exit(15s), 0) << again.log();
    ::Window window = 0;
    ASSERT_TRUE(eventually([&] { return (window = viewable_window(scene.keys.display(), "Mivona")) != 0; }, 15s))
        << scene.program->log();
    // A picture for a person to look at, once the shown page has drawn.
    fs::create_directories(fs::path(MIVONA_BINARY_DIR) / "screenshots");
    const std::string shot = (fs::path(MIVONA_BINARY_DIR) / "screenshots" / "recordings-after-dictation.png").string();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(run("import -window " + std::to_string(window) + " '" + shot + "'"));
  }
};

TEST_F(Dictation, HoldToTalkPastesTheWordsIntoTheFocusedEntryAndRestoresTheClipboard) {
  scene.keys.press_shortcut();
  ASSERT_NO_FATAL_FAILURE(speak_into_the_dictation(scene));
  scene.keys.release_shortcut();
  expect_inserted();
  expect_kept_as_recording();

  // Clean-up is on (the default) but this computer has no language model: the clean-up
  // helper said so, and the dictation went in as transcribed, with the reason in its history.
  const std::string reason = "Not on this computer.";
  EXPECT_TRUE(scene.program->logged("on-device cleanup unavailable: " + reason, 5s)) << scene.program->log();
  auto history = scene.history(1, 1s);
  ASSERT_EQ(history.size(), 1u);
  bool off = false;
  for (const auto& step : history[0]["steps"]) off = off || (step.value("label", "") == "Cleanup off" && step.value("detail", "") == reason);
  EXPECT_TRUE(off) << history[0].dump();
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

// Clean-up through the whole road: the engine page asks the core's cleanup_text, the core the
// clean-up helper (the scripted one, with a model that is available and answers with a number
// the speaker never said), and the page's guard keeps the spoken words.
TEST(DictationCleanup, TheEnginePageKeepsTheSpokenTextWhenTheHelpersAnswerChangesANumber) {
  Scene scene;
  const fs::path script = scene.program->home() / "cleanup-script.json";
  std::ofstream(script) << mivona::Json{{"answers", {{{"match", "orld"}, {"text", "World 42."}}}}}.dump();
  Options options;
  options.cleanup_helper = MIVONA_CLEANUP_SCRIPTED;
  options.env = {"MIVONA_CLEANUP_SCRIPT=" + script.string()};
  ASSERT_TRUE(scene.start(options)) << scene.problem;
  scene.keys.press_shortcut();
  ASSERT_NO_FATAL_FAILURE(speak_into_the_dictation(scene));
  scene.keys.release_shortcut();

  auto history = scene.history(1, 30s);
  ASSERT_EQ(history.size(), 1u) << scene.program->log();
  const std::string inserted = history[0]["outcome"].value("text", "");
  EXPECT_EQ(history[0]["outcome"].value("kind", ""), "inserted") << history[0].dump();
  EXPECT_NE(inserted.find("orld"), std::string::npos) << inserted;
  EXPECT_EQ(inserted.find("42"), std::string::npos) << inserted;
  // The page offered the text to the helper and its guard refused the answer.
  EXPECT_TRUE(scene.program->logged("cleanup: kept the original: changed a number", 5s)) << scene.program->log();
  auto entry = scene.fixture->expect("entry ", 10s);
  ASSERT_TRUE(entry) << scene.program->log();
  EXPECT_EQ(entry->find("42"), std::string::npos) << *entry;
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
// paste at all); "in place" goes through the desktop's input method (the IBus daemon of this
// session, with Mivona's input method among the user's sources and a keyboard layout selected):
// the words show live in the entry as preedit, the final text is committed once, and the
// keyboard layout is selected again afterwards. Both show the indicator while the dictation
// runs: at the bottom centre of the screen that holds the caret, without taking the keyboard
// focus; it goes when the dictation ends. Afterwards the hint comes back for the focused entry,
// and never for the password entry.
TEST(DictationInsertion, TypingAndInPlaceBothDeliverTheWordsAndLeaveTheClipboard) {
  for (const char* insertion : {"typing", "inPlace"}) {
    SCOPED_TRACE(insertion);
    const bool in_place = std::string(insertion) == "inPlace";
    Scene scene;
    Options options;
    options.insertion = insertion;
    options.input_method = in_place;
    // The keyboard layout the user typed with comes back after the dictation.
    options.settings = {{"keepInputMethod", false}};
    ASSERT_TRUE(scene.start(options)) << scene.problem;
    const unsigned long focus_before = input_focus();
    // In place the dictation runs hands-free: while the shortcut is held, its key grab keeps
    // the input focus from the entry, and live text can only show once it is up.
    if (in_place) scene.keys.tap_shortcut();
    else scene.keys.press_shortcut();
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
    if (in_place) {
      // The heard words are in the entry as live text while the shortcut is still held.
      std::optional<std::string> live;
      while ((live = scene.fixture->expect("preedit entry ", 15s)) && live->find("orld") == std::string::npos) {
      }
      ASSERT_TRUE(live) << "no live text in the entry\n" << scene.program->log();
      EXPECT_EQ(ibus_engine(), "mivona");
    }
    EXPECT_TRUE(screenshot(std::string("indicator-dictation-") + insertion));
    if (in_place) scene.keys.tap_shortcut();
    else scene.keys.release_shortcut();

    auto history = scene.history(1, 15s);
    ASSERT_EQ(history.size(), 1u) << scene.program->log();
    EXPECT_EQ(history[0]["outcome"].value("kind", ""), "inserted") << history[0].dump();
    const auto steps = step_labels(history[0]);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Pasted"), 0) << history[0].dump();
    if (in_place) {
      // The finishing press's key grab takes the focus from the entry, and GTK commits the
      // live text it holds there; what the final text adds goes in through the input method.
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "Input method attached"), 1) << history[0].dump();
      for (const auto& step : steps)
        EXPECT_TRUE(step.find("instead") == std::string::npos && step != "Typed") << step << "\n" << history[0].dump();
      const std::string text = history[0]["outcome"].value("text", "");
      EXPECT_NE(text.find("orld"), std::string::npos) << history[0].dump();
      // Written once: the entry holds the text, and nothing more arrives when the session
      // ends and the keyboard layout is selected again.
      EXPECT_TRUE(scene.fixture->reaches("entry " + text, 10s)) << scene.program->log();
      ASSERT_TRUE(scene.program->logged("restored the previous input source", 5s)) << scene.program->log();
      EXPECT_EQ(ibus_engine(), kLayout);
      EXPECT_FALSE(scene.fixture->last("entry", 300ms)) << "the text arrived twice";
    } else {
      // The entry reports each change; typing brings the words in a few letters at a time.
      std::optional<std::string> entry;
      while ((entry = scene.fixture->expect("entry ", 15s)) && entry->find("orld") == std::string::npos) {
      }
      ASSERT_TRUE(entry) << "the words never reached the entry\n" << scene.program->log();
    }
    std::string clipboard;
    for (int i = 0; i < 30 && (clipboard = scene.clipboard()) != "clipboard before"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clipboard, "clipboard before");
    if (!in_place) continue;

    // The end of the dictation hid the indicator; the hint then comes back for the entry that
    // kept the focus, emptied here, and goes for the password entry.
    ASSERT_TRUE(scene.program->logged("dictation status {\"state\":\"done\"", 5s));
    scene.fixture->send("focus password");
    ASSERT_TRUE(scene.fixture->expect("focused Password", 2s));
    EXPECT_TRUE(eventually([] { return !indicator_shown(); }, 3s)) << "the hint stayed for a password entry";
    std::this_thread::sleep_for(1500ms);  // long past the 400 ms a field waits for the hint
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
  // Wider than the hint's pill (a microphone and a shortcut): the pill with the error's words,
  // at the width the page measured (the window stands at its widest until the page tells).
  auto failure_shown = [] {
    auto w = window_titled(kIndicator);
    return w && w->viewable && w->width > 200 && w->width < 440;
  };
  for (size_t round = 1; round <= 2; ++round) {
    scene.keys.tap_shortcut();
    ASSERT_TRUE(eventually([&] { return program.count(engine_error) == round; }, 10s))
        << "press " << round << "\n" << program.log();
    // Where the user looks: many desktops show no tray, so the indicator says it.
    EXPECT_TRUE(eventually(failure_shown, 5s)) << "press " << round << ": the indicator didn't say why\n" << program.log();
  }
  EXPECT_TRUE(screenshot("indicator-dictation-failed"));
  EXPECT_TRUE(program.lines("speech engine attached").empty()) << "the engine page started after all\n" << program.log();
  for (const auto& line : program.lines("speech engine failed to start"))
    EXPECT_NE(line.find("WebAssembly"), std::string::npos) << line;
  EXPECT_FALSE(scene.fixture->last("entry ", 1s));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(SIGTERM), 0) << program.log();
}

}  // namespace
