// Recording a meeting with the real program and the real audio helper on this desktop: the
// user's words come through a microphone of the test's own (a pipe source, so the system-audio
// tap can't hear them), the other side's words play into the output (the null sink) where only
// the tap hears them. The meeting is started and stopped from the tray menu, as a user would,
// over the menu's D-Bus interface. Then a meeting is cut short with kill -9 and the next start
// repairs it; that start, signed in, then quits from the tray with a meeting, a dictation and a
// note's send in flight.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "../fixtures/fake_service.hpp"
#include "base/json.hpp"
#include "keyring_daemon.hpp"
#include "../unit/voice_note.hpp"
#include "dictation_scene.hpp"
#include "main_page.hpp"
#include "pipe_microphone.hpp"
#include "status_notifier_watcher.hpp"
#include "tray_menu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dictation_scene::run;
using desktop_test::eventually;
using desktop_test::output_of;
using desktop_test::read_text;

using desktop_test::TrayMenu;

// Whether a top-level window of that name shows (hidden ones may share the name).
bool shows_window(const std::string& name) {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  bool found = false;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(dpy, children[i], &title) && title) {
      found = name == title && XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable;
      XFree(title);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(dpy);
  return found;
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// The recording's transcript lines by speaker.
std::map<std::string, int> transcript_speakers(const fs::path& dir) {
  std::map<std::string, int> out;
  std::istringstream in(read_text(dir / "transcript.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto j = mivona::Json::parse(line, nullptr, false);
    if (j.is_object()) out[j.value("speaker", "")] += 1;
  }
  return out;
}

// A WAV whose header counts exactly what the file holds, and that another program can read.
void expect_playable(const fs::path& wav) {
  std::string bytes = read_text(wav);
  ASSERT_GT(bytes.size(), 44u) << wav;
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44) << wav;
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8) << wav;
  std::string samples = output_of("soxi -s '" + wav.string() + "' 2>&1");
  EXPECT_EQ(samples, std::to_string((bytes.size() - 44) / 2)) << wav;
}

// The one recording directory whose id the program logged when it started it.
std::string started_id(const desktop_test::Program& program, size_t nth) {
  auto lines = program.lines("recording Meeting (");
  if (lines.size() <= nth) return {};
  const std::string& l = lines[nth];
  auto open = l.find("recording Meeting (") + std::string("recording Meeting (").size();
  return l.substr(open, l.find(')', open) - open);
}

TEST(RecordingSession, AMeetingRecordsBothSidesLiveAndAnInterruptedOneIsRepairedAtTheNextStart) {
  desktop_test::StatusNotifierWatcher host;
  ASSERT_TRUE(host.serving());
  // The web service's stand-in, and a keyring for the session the user signs in with later.
  testing_http::FakeService service;
  keyring_test::KeyringDaemon keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring-daemon didn't come up on the session bus";
  dictation_scene::Scene scene;
  const fs::path home = scene.program->home();
  desktop_test::PipeMicrophone microphone(home / "mic.fifo");
  if (!microphone.ok()) GTEST_SKIP() << "no PulseAudio server to add a microphone to";

  // The user's words as raw samples for the microphone, the other side's as a file to play.
  // A pipe source gives only what is written to it: the words end with two seconds of
  // silence, so that their utterance ends while the meeting runs.
  const fs::path mine = home / "mine.f32", theirs = home / "theirs.wav";
  ASSERT_TRUE(run("espeak-ng -s 150 -w '" + (home / "mine.wav").string() + "' 'shall we start with the numbers from last week and then talk about the plan for the next quarter' && sox '" +
                  (home / "mine.wav").string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + mine.string() + "' pad 0 2"));
  ASSERT_TRUE(run("espeak-ng -s 150 -w '" + theirs.string() + "' 'yes the numbers look good this quarter'"));

  ASSERT_TRUE(scene.start({.env = {"MIVONA_API_URL=" + service.url()}})) << scene.problem;
  desktop_test::Program& program = *scene.program;
  ASSERT_TRUE(eventually([&] { return !host.items().empty(); }, 30s)) << program.log();
  TrayMenu tray(host.items().back());
  ASSERT_TRUE(tray.ok());
  EXPECT_EQ(tray.label_of("Record"), "Record Meeting");

  // Started from the tray: the tray now offers to stop it and says what records.
  ASSERT_TRUE(tray.click("Record Meeting"));
  ASSERT_TRUE(program.logged("recording Meeting (", 20s)) << program.log();
  const std::string id = started_id(program, 0);
  const fs::path dir = scene.data / "recordings" / id;
  EXPECT_TRUE(eventually([&] { return tray.label_of("Stop Recording") == "Stop Recording Meeting"; })) << program.log();
  EXPECT_EQ(tray.label_of("Recording "), "Recording meeting — Show Transcript");
  EXPECT_EQ(program.count("recording without the other side"), 0u) << program.log();

  // Both sides speak; each track is transcribed live on its own.
  ASSERT_TRUE(microphone.say(mine));
  ASSERT_TRUE(run("paplay --device=spk '" + theirs.string() + "'"));
  EXPECT_TRUE(eventually([&] {
    auto speakers = transcript_speakers(dir);
    return speakers["you"] > 0 && speakers["others"] > 0;
  }, 60s)) << read_text(dir / "transcript.jsonl") << program.log();
  EXPECT_GT(program.count("sent recording-partial to every window"), 0u) << program.log();

  // The live section, for a person to look at.
  ASSERT_TRUE(tray.click("Recording meeting — Show Transcript"));
  EXPECT_TRUE(eventually([] { return shows_window("Mivona"); }));
  std::this_thread::sleep_for(1s);  // the page's first paint; only the picture waits on it
  dictation_scene::screenshot("recording-meeting-live");

  // Stopped from the tray: both files finished, the record ended, the tray back as it was.
  ASSERT_TRUE(tray.click("Stop Recording Meeting"));
  ASSERT_TRUE(program.logged("stopped recording " + id, 20s)) << program.log();
  expect_playable(dir / "you.wav");
  expect_playable(dir / "others.wav");
  auto record = mivona::Json::parse(read_text(dir / "recording.json"), nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_TRUE(record["endedAt"].is_number()) << record.dump();
  EXPECT_EQ(record["tracks"].size(), 2u) << record.dump();
  EXPECT_TRUE(eventually([&] { return tray.label_of("Record M") == "Record Meeting"; })) << program.log();

  // A second meeting, then the program is killed while it records.
  ASSERT_TRUE(tray.click("Record Meeting"));
  ASSERT_TRUE(eventually([&] { return !started_id(program, 1).empty(); }, 20s)) << program.log();
  const fs::path cut = scene.data / "recordings" / started_id(program, 1);
  ASSERT_TRUE(microphone.say(mine));
  ASSERT_TRUE(run("paplay --device=spk '" + theirs.string() + "'"));
  ASSERT_TRUE(eventually([&] { return transcript_speakers(cut)["you"] > 0; }, 60s)) << program.log();
  EXPECT_EQ(program.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(u32_at(read_text(cut / "you.wav"), 40), 0u) << "the header was never finished";

  // Meanwhile the user has signed in, and has a voice note to send: newer than the meetings, so
  // the Recordings section shows it first.
  ASSERT_TRUE(keyring_test::SavedSession().save(testing_http::FakeService::kToken));
  const std::string voice_note = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const fs::path sent = scene.data / "recordings" / voice_note;
  ASSERT_NO_FATAL_FAILURE(voice_note_test::put_voice_note(
      sent, voice_note, {.title = "Team sync", .samples = 32000, .length_ms = 2000, .said = "Ship it on Friday."}));
  const std::string said = read_text(sent / "transcript.jsonl");

  // The next start repairs the files from their length and keeps the transcript.
  const size_t attached = program.count("speech engine attached"), ready = program.count("speech model ready");
  const size_t voiced = program.count("voice-activity model ready");
  const size_t icons = host.items().size();
  const std::vector<std::string> env = {"MIVONA_MODEL_SOURCE=" + (home / "model-source.json").string(),
                                        "MIVONA_API_URL=" + service.url()};
  program.start({"--background"}, env);
  ASSERT_TRUE(program.logged("recording " + started_id(program, 1) + " was interrupted", 30s)) << program.log();
  expect_playable(cut / "you.wav");
  expect_playable(cut / "others.wav");
  EXPECT_GT(transcript_speakers(cut)["you"], 0);
  auto interrupted = mivona::Json::parse(read_text(cut / "recording.json"), nullptr, false);
  ASSERT_TRUE(interrupted.is_object());
  EXPECT_TRUE(interrupted["endedAt"].is_null()) << interrupted.dump();

  // Everything at once, then the tray's Quit: a note's send whose processing the service keeps
  // polled, a meeting that records and a hands-free dictation that has heard words. The program
  // is gone within the user's bound (with room for a busy machine), both of the meeting's files
  // are finished, the dictation's words and the history are kept, the voice note is as it was,
  // and the next start has the shortcuts.
  ASSERT_TRUE(eventually([&] { return program.count("speech engine attached") > attached; }, 60s)) << program.log();
  ASSERT_TRUE(eventually([&] { return program.count("voice-activity model ready") > voiced; }, 60s)) << program.log();
  ASSERT_TRUE(eventually([&] { return program.count("speech model ready") > ready; }, 60s)) << program.log();
  ASSERT_TRUE(eventually([&] { return host.items().size() > icons; }, 30s)) << "the new start's tray icon didn't come";
  TrayMenu menu(host.items().back());
  ASSERT_TRUE(menu.ok());

  // The voice note is sent from the main page; the service makes the note and then only ever
  // says it is still being written, so the send keeps polling it.
  const std::string note = "000000000000000000000001";  // the first note the fake makes
  service.reply_json("GET", "/notes/" + note, 200, {{"note", {{"id", note}, {"title", "Team sync"}, {"status", "processing"}}}});
  ASSERT_TRUE(menu.click("Open Mivona"));
  {
    using namespace main_page;
    MainPage page(program.pid(), "quit");
    ASSERT_TRUE(page.found()) << "no main window";
    ASSERT_TRUE(eventually([&] { return page.shows_a_user(); }, 30s)) << "the saved session wasn't taken up";
    ASSERT_TRUE(page.open(kNavRecordings)) << "the Recordings section didn't open";
    ASSERT_TRUE(eventually([&] { return page.primary(kSendControl); })) << "no send control in the transcript view";
    ASSERT_NO_FATAL_FAILURE(send_shown_recording(page, "send-menu"));
    ASSERT_TRUE(eventually([&] { return !service.server().requests_for("/notes/" + note).empty(); }, 60s))
        << "the note's processing was never polled\n" << program.log();
    page.screenshot("send-processing");
  }
  // The fixture's entry has the focus again, as when the user goes back to their work.
  scene.fixture->send("focus entry");
  scene.fixture->expect("focused Entry", 2s);

  ASSERT_TRUE(menu.click("Record Meeting"));
  ASSERT_TRUE(eventually([&] { return !started_id(program, 2).empty(); }, 20s)) << program.log();
  const fs::path last = scene.data / "recordings" / started_id(program, 2);
  // The meeting hears the user first: while a dictation runs, its words are an aside that the
  // meeting's own track leaves out.
  ASSERT_TRUE(microphone.say(mine));
  ASSERT_TRUE(eventually([&] { return transcript_speakers(last)["you"] > 0; }, 60s)) << program.log();
  const std::string recording_status = "dictation status {\"state\":\"recording\"}";
  const size_t dictations = program.count(recording_status), heard = program.count(" chars so far");
  scene.keys.tap_shortcut();
  ASSERT_TRUE(eventually([&] { return program.count(recording_status) > dictations; }, 10s)) << program.log();
  ASSERT_TRUE(microphone.say(mine));
  ASSERT_TRUE(eventually([&] {
    auto lines = program.lines(" chars so far");
    for (size_t i = heard; i < lines.size(); ++i)
      if (lines[i].find(" has heard 0 chars") == std::string::npos) return true;
    return false;
  }, 30s)) << "the words weren't heard\n" << program.log();

  ASSERT_TRUE(menu.click("Quit Mivona Completely"));
  constexpr auto kUserBound = 3s, kBusyMachine = 5s;
  EXPECT_EQ(program.wait_exit(kUserBound + kBusyMachine), 0) << "the quit hung\n" << program.log();
  expect_playable(last / "you.wav");
  expect_playable(last / "others.wav");
  auto ended = mivona::Json::parse(read_text(last / "recording.json"), nullptr, false);
  EXPECT_TRUE(ended.is_object() && ended["endedAt"].is_number()) << ended.dump();
  // The dictation's words: in its history entry, and in its recording's transcript.
  std::vector<mivona::Json> history;
  {
    std::istringstream in(read_text(scene.data / "history.jsonl"));
    for (std::string line; std::getline(in, line);) history.push_back(mivona::Json::parse(line, nullptr, false));
  }
  ASSERT_FALSE(history.empty()) << program.log();
  const mivona::Json& entry = history.back();
  EXPECT_EQ(entry["outcome"].value("kind", ""), "failed") << entry.dump();
  EXPECT_EQ(entry["outcome"].value("message", ""), "Mivona quit before the dictation ended.") << entry.dump();
  EXPECT_NE(entry.dump().find("orld"), std::string::npos) << "the heard words weren't kept\n" << entry.dump();
  bool kept = false;
  for (const auto& e : fs::directory_iterator(scene.data / "recordings")) {
    auto record = mivona::Json::parse(read_text(e.path() / "recording.json"), nullptr, false);
    if (record.is_object() && record.value("kind", "") == "dictation")
      kept = kept || read_text(e.path() / "transcript.jsonl").find("orld") != std::string::npos;
  }
  EXPECT_TRUE(kept) << "the dictation's recording didn't keep its words";
  // The voice note the send was making a note of is as it was, and knows its note; the
  // earlier meetings are there too.
  expect_playable(sent / "you.wav");
  EXPECT_EQ(read_text(sent / "transcript.jsonl"), said);
  auto linked = mivona::Json::parse(read_text(sent / "recording.json"), nullptr, false);
  EXPECT_TRUE(linked.is_object() && linked.contains("note") && linked["note"]["id"] == note) << linked.dump();
  expect_playable(dir / "you.wav");
  expect_playable(cut / "others.wav");

  // The next start registers the shortcuts: the old process let them go.
  const size_t presses = program.count("dictation shortcut pressed");
  const size_t refused = program.count("couldn't register the shortcuts");
  program.start({"--background"}, env);
  ASSERT_TRUE(eventually([&] { return program.count("set-up: login item") >= 3; }, 30s)) << program.log();
  EXPECT_EQ(program.count("couldn't register the shortcuts"), refused) << program.log();
  scene.keys.tap_shortcut();
  EXPECT_TRUE(eventually([&] { return program.count("dictation shortcut pressed") > presses; }, 10s)) << program.log();
}

}  // namespace
