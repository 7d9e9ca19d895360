// A dictation on the real modules (settings, set-up, history, debug, tray, paste, shortcuts,
// the pipeline) with the desktop's facilities faked and registered the way the program
// registers its back ends: the engine page's channel, the microphone, sounds, the clipboard,
// the keyboard, permissions, global shortcuts, the tray and a clock that moves only when told.
// One journal holds what the fakes saw, interleaved with the events the app emits: sounds,
// clipboard writes, keys, the tray's status line, Escape's grab, the input-method session,
// and the history's steps as the debug panel receives them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/debug.hpp"
#include "core/dictation.hpp"
#include "core/history.hpp"
#include "core/indicator.hpp"
#include "core/model.hpp"
#include "core/pipeline.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/shortcuts.hpp"
#include "core/tray.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/clipboard/fake/fake_clipboard.hpp"
#include "platform/fakes.hpp"
#include "platform/keyboard/fake/fake_keyboard.hpp"
#include "platform/microphone/fake/fake_microphone.hpp"
#include "platform/permissions/fake/fake_permissions.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "platform/sound/fake/fake_sound.hpp"
#include "platform/store/fake/fake_store.hpp"
#include "platform/tray/fake/fake_tray.hpp"
#include "tests/unit/spawned_threads.hpp"
#include "tests/unit/dictation_probe.hpp"
#include "tests/unit/fake_clock.hpp"
#include "tests/unit/stores_support.hpp"

namespace testing_dictation {

using namespace std::chrono_literals;
using mivona::Json;
using testing_time::FakeClock;

// What the fakes saw: each line with the number of app events emitted before it. Fakes hold it
// shared, so a thread that outlives a test (the clipboard's restore) writes nowhere.
class Journal {
 public:
  explicit Journal(platform::fake::FakeApp& app) : app_(&app) {}
  void add(std::string line) {
    std::lock_guard l(m_);
    if (!app_) return;
    lines_.emplace_back(app_->events().size(), std::move(line));
  }
  std::vector<std::pair<size_t, std::string>> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  void close() {
    std::lock_guard l(m_);
    app_ = nullptr;
  }

 private:
  std::mutex m_;
  platform::fake::FakeApp* app_;
  std::vector<std::pair<size_t, std::string>> lines_;
};

class JournalClipboard : public platform::clipboard::fake::FakeClipboard {
 public:
  JournalClipboard(std::shared_ptr<Journal> j, std::shared_ptr<platform::fake::FakeChannel> channel)
      : journal_(std::move(j)), channel_(std::move(channel)) {}
  mivona::Status write_text(std::string_view text) override {
    journal_->add(fmt::format("clipboard [{}]", text));
    return FakeClipboard::write_text(text);
  }
  // Notes whether the engine page already had a stop when the clipboard was read.
  mivona::Result<platform::clipboard::ClipboardContents> read_all() override {
    bool stopped = false;
    for (const auto& m : channel_->json_messages()) stopped = stopped || m.value("type", "") == "stop";
    journal_->add(stopped ? "read clipboard after the stop" : "read clipboard");
    return FakeClipboard::read_all();
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<platform::fake::FakeChannel> channel_;
};

// Keys as "key press Control", "key click V", "key type <text>".
class JournalKeyboard : public platform::keyboard::fake::FakeKeyboard {
 public:
  explicit JournalKeyboard(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  mivona::Result<std::unique_ptr<platform::keyboard::KeySynthesizer>> synthesizer() override {
    auto inner = FakeKeyboard::synthesizer();
    if (!inner) return std::move(inner).error();
    return std::unique_ptr<platform::keyboard::KeySynthesizer>(std::make_unique<Synth>(journal_, std::move(*inner)));
  }
  mivona::Result<std::unique_ptr<platform::keyboard::TextSource>> text_source() override {
    auto inner = FakeKeyboard::text_source();
    if (!inner) return std::move(inner).error();
    return std::unique_ptr<platform::keyboard::TextSource>(std::make_unique<Source>(journal_, std::move(*inner)));
  }

 private:
  struct Synth : platform::keyboard::KeySynthesizer {
    Synth(std::shared_ptr<Journal> j, std::unique_ptr<platform::keyboard::KeySynthesizer> i) : j(std::move(j)), i(std::move(i)) {}
    std::shared_ptr<Journal> j;
    std::unique_ptr<platform::keyboard::KeySynthesizer> i;
    mivona::Status press(platform::keyboard::Key k) override { return note("press", k, i->press(k)); }
    mivona::Status release(platform::keyboard::Key k) override { return note("release", k, i->release(k)); }
    mivona::Status click(platform::keyboard::Key k) override { return note("click", k, i->click(k)); }
    mivona::Status note(const char* what, platform::keyboard::Key k, mivona::Status s) {
      if (s) j->add(fmt::format("key {} {}", what, platform::keyboard::key_name(k)));
      return s;
    }
  };
  struct Source : platform::keyboard::TextSource {
    Source(std::shared_ptr<Journal> j, std::unique_ptr<platform::keyboard::TextSource> i) : j(std::move(j)), i(std::move(i)) {}
    std::shared_ptr<Journal> j;
    std::unique_ptr<platform::keyboard::TextSource> i;
    mivona::Status type(std::string_view text) override {
      auto s = i->type(text);
      if (s) j->add(fmt::format("key type [{}]", text));
      return s;
    }
  };
  std::shared_ptr<Journal> journal_;
};

// Escape's grab as "escape on" / "escape off".
class JournalShortcuts : public platform::shortcuts::fake::FakeShortcuts {
 public:
  explicit JournalShortcuts(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  mivona::Status register_key(platform::shortcuts::HotKey key) override {
    auto s = FakeShortcuts::register_key(key);
    if (s && key.id() == shortcuts::cancel_key().id()) journal_->add("escape on");
    return s;
  }
  mivona::Status unregister_key(platform::shortcuts::HotKey key) override {
    auto s = FakeShortcuts::unregister_key(key);
    if (s && key.id() == shortcuts::cancel_key().id()) journal_->add("escape off");
    return s;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// The tray's status line as "tray <text>".
class JournalTray : public platform::tray::fake::FakeTray {
 public:
  explicit JournalTray(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  mivona::Status set_text(std::string_view item, std::string_view text) override {
    if (item == "status") journal_->add(fmt::format("tray {}", text));
    return FakeTray::set_text(item, text);
  }

 private:
  std::shared_ptr<Journal> journal_;
};

using Threads = testing_threads::SpawnedThreads;

struct FakeSession;

struct Fixture : ::testing::Test {
  stores_test::TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>(app);
  std::shared_ptr<platform::fake::FakeChannel> channel = std::make_shared<platform::fake::FakeChannel>();
  std::shared_ptr<platform::microphone::fake::FakeHost> mic = std::make_shared<platform::microphone::fake::FakeHost>();
  std::shared_ptr<platform::sound::fake::FakePlayer> player = std::make_shared<platform::sound::fake::FakePlayer>();
  std::shared_ptr<JournalClipboard> clipboard = std::make_shared<JournalClipboard>(journal, channel);
  std::shared_ptr<JournalKeyboard> keyboard = std::make_shared<JournalKeyboard>(journal);
  std::shared_ptr<JournalShortcuts> keys = std::make_shared<JournalShortcuts>(journal);
  std::shared_ptr<JournalTray> tray = std::make_shared<JournalTray>(journal);
  std::shared_ptr<platform::permissions::fake::FakePermissions> permissions =
      std::make_shared<platform::permissions::fake::FakePermissions>();
  std::shared_ptr<platform::store::fake::FakeStores> stores = std::make_shared<platform::store::fake::FakeStores>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Threads threads;
  bool attach_engine = true;

  // The settings record the next dictation reads: store() after a change.
  settings::Settings settings = [] {
    settings::Settings s;
    s.onboarded = true;
    s.migrated = settings::MIGRATIONS;
    s.voice_commands = std::vector<settings::VoiceCommand>{};
    s.cleanup_context = false;  // the output start reads the focused field only where a test asks
    return s;
  }();
  void store() { ASSERT_TRUE(settings::save(app, settings)); }

  void log(std::string line) { journal->add(std::move(line)); }

  void SetUp() override {
    player->observe([this](std::string_view name) { log(fmt::format("sound {}", name)); });
    platform::fake::Fakes fakes;
    fakes.clipboard = clipboard;
    fakes.keyboard = keyboard;
    fakes.shortcuts = keys;
    fakes.tray = tray;
    fakes.microphone = mic;
    fakes.sounds = player;
    fakes.permissions = permissions;
    fakes.stores = stores;
    fakes.accessibility = nullptr;  // no accessibility tree: the caret is never found
    platform::fake::install_fakes(app, fakes);
    app.manage(std::make_shared<model::Model>(model::ModelStatus::ready()));
    store();
    setup::install(app);
    app.manage(std::make_shared<pipeline::Pipeline>());
    if (attach_engine) pipeline::attach(app, channel);
    app.manage(std::make_shared<history::History>());
    auto debug = std::make_shared<debug::Debug>();
    debug->capture = true;  // the history's steps reach the journal as debug events
    app.manage(debug);
    app.manage(std::make_shared<dictation::Dictation>(clock, threads.spawner()));
    ASSERT_TRUE(app.run_on_main([&] { EXPECT_TRUE(tray::create(app, *tray)); }));
    app.flush();
    indicator::LIVE = true;  // as while the indicator shows a dictation
  }

  void TearDown() override {
    dictation::cancel(app);  // a dictation still recording stops its capture here
    clock->release();
    threads.join_all();
    app.flush();
    dict().shutdown();
    journal->close();
    indicator::LIVE = false;
  }

  dictation::Dictation& dict() { return app.state<dictation::Dictation>(); }
  auto& fields() { return dictation::Probe::fields(dict()); }

  // One app event as a journal line: "emit <target> <event> <payload>"; the history's steps
  // (debug events of kind "dictation") as "step <label>" or "step <label> | <shown>", and
  // speech as "debug speech Speech at=<ms> duration=<ms>".
  static std::string line_of(const platform::fake::EmittedEvent& e) {
    if (e.event == "debug-event" && e.payload.is_object()) {
      const Json& p = e.payload;
      std::string kind = p.value("kind", ""), label = p.value("label", "");
      if (kind == "dictation") {
        std::string line = "step " + label;
        if (p.contains("detail") && p["detail"].is_string()) line += " | " + p["detail"].get<std::string>();
        return line;
      }
      return fmt::format("debug {} {} at={} duration={}", kind, label, p.value("at", uint64_t(0)),
                         p.value("durationMs", uint64_t(0)));
    }
    return fmt::format("emit {} {} {}", e.target, e.event, e.payload.dump());
  }

  // Journal lines and app events merged in the order they happened.
  std::vector<std::string> merged() {
    auto events = app.events();
    auto copy = journal->lines();
    std::vector<std::string> out;
    size_t e = 0;
    for (const auto& [at, line] : copy) {
      for (; e < at && e < events.size(); ++e) out.push_back(line_of(events[e]));
      out.push_back(line);
    }
    for (; e < events.size(); ++e) out.push_back(line_of(events[e]));
    return writing_words(out);
  }

  // The keys' lines in the writing's own words: the text put on the clipboard followed by
  // Control-V is "paste [text]", a click of Return "press Return", typed text "type [text]".
  // What other threads do meanwhile (events, the Escape shortcut turned off) may fall between
  // the clipboard and the keys; it follows the paste.
  static std::vector<std::string> writing_words(const std::vector<std::string>& lines) {
    const std::vector<std::string> ctrl_v = {"key press Control", "key click V", "key release Control"};
    auto is_key = [](const std::string& l) { return l.rfind("key ", 0) == 0; };
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      std::vector<std::string> between, keys;
      size_t j = i + 1;
      if (l.rfind("clipboard [", 0) == 0) {
        for (; j < lines.size() && keys.size() < ctrl_v.size(); ++j)
          (is_key(lines[j]) ? keys : between).push_back(lines[j]);
      }
      if (!keys.empty() && keys == ctrl_v) {
        out.push_back("paste " + l.substr(std::string("clipboard ").size()));
        out.insert(out.end(), between.begin(), between.end());
        i = j - 1;
      } else if (l == "key click Return") {
        out.push_back("press Return");
      } else if (l.rfind("key type ", 0) == 0) {
        out.push_back(l.substr(4));
      } else {
        out.push_back(l);
      }
    }
    return out;
  }

  // The merged lines from the first one that starts with `from`, keeping those that start
  // with one of the prefixes.
  std::vector<std::string> since(const std::string& from, const std::vector<std::string>& prefixes = {}) {
    auto all = merged();
    std::vector<std::string> out;
    bool on = false;
    for (const auto& l : all) {
      if (!on && l.rfind(from, 0) == 0) on = true;
      if (!on) continue;
      if (prefixes.empty()) {
        out.push_back(l);
        continue;
      }
      for (const auto& p : prefixes)
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          break;
        }
    }
    return out;
  }

  bool saw(const std::string& line) {
    for (const auto& l : merged())
      if (l == line) return true;
    return false;
  }

  // The newest entry of the history file.
  std::optional<Json> last_entry() {
    auto all = history::load(app);
    if (all.empty()) return std::nullopt;
    return Json(all.back());
  }

  // Polls until `pred` holds (threads of the dictation run on their own); the time-out only
  // guards against a hang.
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  // Channel traffic: JSON messages as their "type" (plus id), frames as "frame <stream> <samples>".
  std::vector<std::string> traffic() {
    std::vector<std::string> out;
    for (const auto& msg : channel->messages()) {
      if (msg.index() == 0) {
        const Json& j = std::get<0>(msg);
        out.push_back(j.dump());
      } else {
        const auto& b = std::get<1>(msg);
        uint32_t stream = 0;
        std::memcpy(&stream, b.data(), 4);
        out.push_back(fmt::format("frame {} {}", stream, (b.size() - 4) / 4));
      }
    }
    return out;
  }

  std::vector<Json> messages_of(const std::string& type) {
    std::vector<Json> out;
    for (const auto& j : channel->json_messages())
      if (j.value("type", "") == type) out.push_back(j);
    return out;
  }

  void set_insertion(settings::Insertion i) {
    settings.insertion = i;
    store();
  }

  dictation::Phase phase() { return dict().phase(); }

  // Starts a dictation and finishes it after a hold of 400 ms: the phase is then transcribing
  // and the finish thread has sent "stop".
  void dictate_and_release() {
    dictation::on_press(app);
    ASSERT_EQ(phase(), dictation::Phase::recording);
    wait_for_escape();
    clock->advance(400ms);
    dictation::on_release(app);
    ASSERT_EQ(phase(), dictation::Phase::transcribing);
    ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  }

  // Escape is grabbed once the start's request reached the shortcuts (on the main thread);
  // later requests are coalesced with it there.
  void wait_for_escape() {
    threads.join_all();
    ASSERT_TRUE(eventually([&] { return saw("escape on"); }));
  }

  void event(uint64_t id, pipeline::Event e) { dictation::handle_event(app, id, e); }
};

// An input-method session that logs what it is asked and answers as told.
struct FakeSession : ime::imp::Session {
  Fixture* f;
  std::string name;  // told apart in the journal when set: "session closed <name>"
  std::optional<std::string> mark_error, commit_error, cancel_error;
  std::optional<std::string> commit_answer;  // the app takes typed keys only
  ime::imp::Mark answer;
  explicit FakeSession(Fixture* f, std::string name = {}) : f(f), name(std::move(name)) {}
  ~FakeSession() override { f->log(name.empty() ? "session closed" : "session closed " + name); }
  mivona::Result<ime::imp::Mark> mark(const std::string& text) override {
    f->log(fmt::format("mark [{}]", text));
    if (mark_error) return mivona::Error(*mark_error);
    auto a = answer;
    answer.before.reset();  // only the first mark of a composition carries it
    return a;
  }
  mivona::Result<std::optional<std::string>> commit(const std::string& text) override {
    f->log(fmt::format("commit [{}]", text));
    if (commit_error) return mivona::Error(*commit_error);
    return commit_answer;
  }
  mivona::Status cancel() override {
    f->log("cancel marked");
    if (cancel_error) return mivona::Error(*cancel_error);
    return {};
  }
};

// The input method as the output start reaches it, scripted: each begin opens a FakeSession
// named "A", "B", ... (or fails with `failure`), answers `line` as the caret line, and keeps
// the checkpoint callback. A begin whose number (0, 1, ...) is held waits until released, as
// an input method that is slow to answer.
struct FakeOpener : ime::imp::Opener {
  Fixture* f;
  explicit FakeOpener(Fixture* f) : f(f) {}
  std::optional<std::string> failure;
  std::optional<platform::Rect> line;
  bool named = true;  // off: every session is logged as plain "session closed"

  mivona::Result<ime::imp::Session::Begun> begin(platform::App&, std::function<void()> checkpoint) override {
    size_t n;
    {
      std::unique_lock l(m);
      n = begins++;
      cv.notify_all();
      cv.wait(l, [&] { return !held.count(n) || released.count(n); });
      callback = std::move(checkpoint);
    }
    f->log(fmt::format("session begin {}", n));
    if (failure) return mivona::Error(*failure);
    auto session = std::make_unique<FakeSession>(f, named ? std::string(1, char('A' + n)) : std::string());
    {
      std::lock_guard l(m);
      sessions.push_back(session.get());
    }
    return ime::imp::Session::Begun{line, std::move(session)};
  }

  void hold(size_t n) {
    std::lock_guard l(m);
    held.insert(n);
  }
  void release(size_t n) {
    std::lock_guard l(m);
    released.insert(n);
    cv.notify_all();
  }
  // Waits until `count` begins have been asked for (a held one included).
  bool asked(size_t count) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return begins >= count; });
  }
  size_t begun() {
    std::lock_guard l(m);
    return begins;
  }
  std::function<void()> checkpoint() {
    std::lock_guard l(m);
    return callback;
  }
  FakeSession* session(size_t i) {
    std::lock_guard l(m);
    return i < sessions.size() ? sessions[i] : nullptr;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  size_t begins = 0;
  std::set<size_t> held, released;
  std::function<void()> callback;
  std::vector<FakeSession*> sessions;
};

}  // namespace testing_dictation
