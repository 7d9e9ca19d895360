// Meeting detection through the real program and the real audio helper on this desktop: a
// stand-in call application (parec, naming itself as Zoom's Flatpak does) records from a
// microphone source of the sound server; the prompt window shows with the application's
// name; "Record", clicked as a user does, starts a two-track meeting recording; the recorder
// ending stops the meeting by itself. In auto mode the meeting starts with no prompt.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "base/json.hpp"
#include "dictation_scene.hpp"

namespace {

using namespace dictation_scene;
using desktop_test::output_of;
using desktop_test::eventually;

// A microphone of the sound server of its own (a null source), gone with the object.
class Microphone {
 public:
  Microphone() : module_(output_of("pactl load-module module-null-source source_name=mivona_meeting_mic")) {}
  ~Microphone() {
    if (ok()) run("pactl unload-module " + module_);
  }
  bool ok() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }

 private:
  std::string module_;
};

// The stand-in call application: records from that microphone under Zoom's Flatpak id.
std::optional<process::Child> start_call() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PULSE_PROP=application.id=us.zoom.Zoom");
  auto child = process::Child::start("/usr/bin/parec", {"-d", "mivona_meeting_mic", "--raw"}, {.env = env});
  if (!child) return std::nullopt;
  return std::move(*child);
}

// The meeting recordings in the store, each as its "recording.json".
std::vector<mivona::Json> meetings(const fs::path& data) {
  std::vector<mivona::Json> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(data / "recordings", ec)) {
    auto j = mivona::Json::parse(read_text(dir.path() / "recording.json"), nullptr, false);
    if (j.is_object() && j.value("kind", "") == "meeting") out.push_back(std::move(j));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.value("id", "") < b.value("id", ""); });
  return out;
}

TEST(MeetingDetectionOnThisDesktop, ACallOnTheMicrophoneIsPromptedRecordedAndStoppedWhenItEnds) {
  if (!fs::exists("/usr/bin/parec") || output_of("command -v xdotool").empty()) GTEST_SKIP() << "no parec or xdotool";
  Scene scene;
  ASSERT_TRUE(scene.start()) << scene.problem;
  Microphone mic;
  ASSERT_TRUE(mic.ok()) << "no microphone source could be added";
  desktop_test::Program& program = *scene.program;

  // Ask: the prompt names the application, at the top right of the screen's work area, and
  // leaves the keyboard where it was.
  const unsigned long focus = input_focus();
  auto call = start_call();
  ASSERT_TRUE(call);
  ASSERT_TRUE(program.logged("Zoom meeting detected", 20s)) << program.log();
  std::optional<XWindow> prompt;
  ASSERT_TRUE(eventually([&] { return (prompt = window_titled("Meeting detected")) && prompt->viewable; }, 10s));
  EXPECT_EQ(prompt->width, 380);
  EXPECT_EQ(prompt->height, 64);
  EXPECT_EQ(prompt->x, 1280 - 380 - 12);
  EXPECT_EQ(prompt->y, 12);
  std::this_thread::sleep_for(500ms);  // the page's entry animation, for the picture only
  EXPECT_TRUE(screenshot("meeting-prompt"));
  EXPECT_EQ(input_focus(), focus) << "the prompt took the focus";

  // "Record" is the pill's last button, at its right end.
  run(fmt::format("xdotool mousemove {} {} click 1", prompt->x + 335, prompt->y + 32));
  ASSERT_TRUE(program.logged("meeting prompt answered: record", 10s)) << program.log();
  ASSERT_TRUE(program.logged("recording Zoom meeting (", 15s)) << program.log();
  EXPECT_TRUE(eventually([&] { return !window_titled("Meeting detected")->viewable; }, 5s)) << "the answer hides it";
  auto stored = meetings(scene.data);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value("app", ""), "Zoom");
  EXPECT_EQ(stored[0]["source"].value("meetingBundle", ""), "us.zoom.Zoom") << stored[0].dump();
  ASSERT_EQ(stored[0]["tracks"].size(), 2u) << stored[0].dump();
  EXPECT_EQ(stored[0]["tracks"][1].value("id", ""), "others");
  EXPECT_EQ(program.count("meeting detected"), 1u) << "prompted again while the meeting was starting";

  // The call ends: ten seconds later the meeting stops by itself.
  call->stop();
  ASSERT_TRUE(program.logged("the meeting app let go of the microphone; stopping", 25s)) << program.log();
  ASSERT_TRUE(eventually([&] { return meetings(scene.data)[0].contains("endedAt") &&
                                      !meetings(scene.data)[0]["endedAt"].is_null(); }, 10s));
}

TEST(MeetingDetectionOnThisDesktop, InAutoModeACallIsRecordedWithoutAPromptAndStoppedWhenItEnds) {
  if (!fs::exists("/usr/bin/parec")) GTEST_SKIP() << "no parec";
  Scene scene;
  ASSERT_TRUE(scene.start({.settings = {{"meetingDetection", "auto"}}})) << scene.problem;
  Microphone mic;
  ASSERT_TRUE(mic.ok()) << "no microphone source could be added";
  desktop_test::Program& program = *scene.program;

  auto call = start_call();
  ASSERT_TRUE(call);
  ASSERT_TRUE(program.logged("recording Zoom meeting (", 20s)) << program.log();
  auto stored = meetings(scene.data);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value("title", ""), "Zoom meeting");
  auto prompt = window_titled("Meeting detected");
  EXPECT_FALSE(prompt && prompt->viewable) << "auto asks nothing";

  call->stop();
  ASSERT_TRUE(program.logged("the meeting app let go of the microphone; stopping", 25s)) << program.log();
  EXPECT_TRUE(eventually([&] { return !meetings(scene.data)[0]["endedAt"].is_null(); }, 10s));
  EXPECT_EQ(program.count("meeting detected"), 1u) << "detected once, started once";
}

}  // namespace
