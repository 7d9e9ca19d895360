// A dictation with every neighbour faked: the engine page's channel, the microphone, sounds,
// a clock that moves only when told, and history, tray, indicator, recordings, writing and
// input-method fakes that log each call in order, interleaved with the events the app emits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/dictation.hpp"
#include "core/pipeline.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/microphone/fake/fake_microphone.hpp"
#include "platform/sound/fake/fake_sound.hpp"

namespace testing_dictation {

using namespace std::chrono_literals;
using mivona::Json;

// Time that moves only through advance(); sleepers wake when their deadline passes or on release().
class FakeClock {
 public:
  // Gives the dictation three functions: the current time, a sleep, and the wall time in
  // milliseconds. They hold a pointer to this clock, so it must outlive the dictation and its
  // threads.
  dictation::Clock clock() {
    return {[this] {
              std::lock_guard l(m_);
              return now_;
            },
            [this](std::chrono::milliseconds d) {
              std::unique_lock l(m_);
              // The deadline counts from the fake time at which the sleep begins, so an advance
              // made before that moment does not shorten it. Tests call wait_sleepers first for
              // this reason.
              auto deadline = now_ + d;
              ++sleepers_;
              // Wakes a test blocked in wait_sleepers, which waits on the same condition variable
              // as the sleepers do.
              cv_.notify_all();
              cv_.wait(l, [&] { return now_ >= deadline || released_; });
              --sleepers_;
            },
            [this] {
              std::lock_guard l(m_);
              // The fake time starts at zero, so the wall time starts at 1,700,000,000,000 and
              // reads 1,700,000,000,400 after advance(400ms). The two clocks cannot drift apart.
              return uint64_t(1'700'000'000'000) +
                     uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count());
            }};
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    now_ += d;
    // Wakes all sleepers, since each has its own deadline and must check it for itself.
    cv_.notify_all();
  }
  // Waits in real time, unlike the sleeps, and returns false if fewer than n sleepers have arrived
  // by the timeout.
  bool wait_sleepers(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return sleepers_ >= n; });
  }
  void release() {
    std::lock_guard l(m_);
    // Stays set, so sleeps that begin after the release return at once as well.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{};
  int sleepers_ = 0;
  bool released_ = false;
};

// Threads the dictation starts, joined at the end of a test.
class Threads {
 public:
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> fn) {
      // The thread is started and stored under one lock, so join_all cannot run in between and
      // miss it.
      std::lock_guard l(m_);
      threads_.emplace_back(std::move(fn));
    };
  }
  void join_all() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard l(m_);
        // The threads are taken out and joined without the lock. A thread being joined may itself
        // spawn another, which needs this mutex, and holding it here would deadlock.
        batch.swap(threads_);
      }
      // Ends only when a round finds nothing new, so threads spawned by joined threads are joined
      // too. A thread asleep on the fake clock blocks this until the clock is advanced or
      // released.
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

struct FakeSession;

struct Fixture : ::testing::Test {
  // Declared first and so destroyed last, after the log and its mutex. What the app holds must
  // therefore have stopped calling back by the end of TearDown.
  platform::fake::FakeApp app;
  std::shared_ptr<platform::fake::FakeChannel> channel = std::make_shared<platform::fake::FakeChannel>();
  std::shared_ptr<platform::microphone::fake::FakeHost> mic = std::make_shared<platform::microphone::fake::FakeHost>();
  std::shared_ptr<platform::sound::fake::FakePlayer> player = std::make_shared<platform::sound::fake::FakePlayer>();
  FakeClock clock;
  Threads threads;

  // What the fakes answer.
  std::mutex m;
  // Read by dictation threads through the neighbours, so a change during a dictation is made under
  // m.
  dictation::Settings settings;
  bool setup_complete = true;
  bool trusted = true;
  bool live = true;
  std::vector<std::string> routes;
  // Empty means that the call succeeds. With a text set, the call is still logged first and then
  // fails with that text.
  std::optional<std::string> paste_error, type_error, return_error, open_audio_error, escape_error;
  dictation::CaretLocation caret;
  // Read once in SetUp, so a test changes it in the constructor of a derived fixture.
  bool attach_engine = true;

  // What the fakes saw: each line with the number of app events emitted before it.
  std::vector<std::pair<size_t, std::string>> lines;
  // One entry per write, so a test can check how the audio was split as well as its samples.
  std::vector<std::vector<float>> wav_writes;
  std::vector<platform::Rect> anchors;

  void log(std::string line) {
    // Counted before m is taken, so the app is not called with the mutex held. The mutex is not
    // recursive: a fake that already holds m must not call log().
    size_t events = app.events().size();
    std::lock_guard l(m);
    lines.emplace_back(events, std::move(line));
  }

  // The functions read the fixture's members at each call, not now, so a test can change the
  // answers after SetUp.
  dictation::Neighbours neighbours() {
    dictation::Neighbours n;
    n.settings = [this](platform::App&) {
      std::lock_guard l(m);
      return settings;
    };
    n.setup_complete = [this](platform::App&) { return setup_complete; };
    n.show_main_window = [this](platform::App&) { log("main window shown"); };
    n.cleanup_routes = [this](platform::App&) {
      std::lock_guard l(m);
      return routes;
    };
    n.cleanup_off_reason = [](platform::App&) { return std::string("no language model here"); };
    n.history.begin = [this](platform::App&, uint64_t id, std::string_view insertion) {
      log(fmt::format("history begin {} {}", id, insertion));
    };
    n.history.step = [this](platform::App&, std::string_view label, std::optional<std::string> detail,
                            std::optional<std::string> text) {
      // With a detail and a text the line reads "step Label | detail -> text"; a missing part is
      // left out with its separator.
      std::string line = fmt::format("step {}", label);
      if (detail) line += " | " + *detail;
      if (text) line += " -> " + *text;
      log(line);
    };
    n.history.stages = [this](platform::App&, const std::vector<pipeline::Stage>& stages) {
      log(fmt::format("history stages {}", stages.size()));
    };
    n.history.cancelled = [this](platform::App&) { log("history cancelled"); };
    n.history.finish = [this](platform::App&, const dictation::Status& s) {
      log("history finish " + s.to_json().dump());
    };
    n.recordings.open = [this](platform::App&, uint64_t id) -> mivona::Result<std::unique_ptr<dictation::DictationAudio>> {
      log(fmt::format("recording open {}", id));
      if (open_audio_error) return mivona::Error(*open_audio_error);
      struct Audio : dictation::DictationAudio {
        Fixture* f;
        explicit Audio(Fixture* f) : f(f) {}
        // Logged on destruction, which places in the trail the moment the dictation lets go of its
        // audio.
        ~Audio() override { f->log("recording audio finished"); }
        mivona::Status write(std::span<const float> s) override {
          std::lock_guard l(f->m);
          // The span only borrows the samples, so they are copied. Writes are kept out of the log,
          // where they would crowd the trail.
          f->wav_writes.emplace_back(s.begin(), s.end());
          return {};
        }
      };
      return std::unique_ptr<dictation::DictationAudio>(std::make_unique<Audio>(this));
    };
    n.recordings.discard = [this](platform::App&, uint64_t id) { log(fmt::format("recording discard {}", id)); };
    n.recordings.end = [this](platform::App&, uint64_t id, const std::string& transcript, const std::string& output) {
      log(fmt::format("recording end {} [{}] [{}]", id, transcript, output));
    };
    n.indicator.update = [this](platform::App&, const dictation::Status& s) {
      log("indicator " + s.to_json().dump());
    };
    n.indicator.anchor_to_line = [this](platform::App&, const platform::Rect& r) {
      std::lock_guard l(m);
      anchors.push_back(r);
    };
    n.indicator.live = [this] { return live; };
    n.tray_update = [this](platform::App&, const dictation::Status& s) { log("tray " + s.to_json().dump()); };
    n.writing.insert_text = [this](platform::App&, const std::string& text, bool restore) -> mivona::Status {
      log(fmt::format("paste [{}] restore={}", text, restore));
      // The paste error gets a context in front, unlike the typing and Return errors, which are
      // passed on as given.
      if (paste_error) return mivona::Error(*paste_error).context("couldn't paste");
      return {};
    };
    n.writing.type_text = [this](platform::App&, const std::string& text) -> mivona::Status {
      log(fmt::format("type [{}]", text));
      if (type_error) return mivona::Error(*type_error);
      return {};
    };
    n.writing.press_return = [this](platform::App&) -> mivona::Status {
      log("press Return");
      if (return_error) return mivona::Error(*return_error);
      return {};
    };
    n.writing.locate_caret = [this](platform::App&) { return caret; };
    n.writing.accessibility_trusted = [this](platform::App&) { return trusted; };
    n.set_escape = [this](platform::App&, bool on) -> mivona::Status {
      // Records the request and not its success: with escape_error set, the line appears all the
      // same.
      log(on ? "escape on" : "escape off");
      if (escape_error) return mivona::Error(*escape_error);
      return {};
    };
    n.debug.push = [this](platform::App&, uint64_t at, std::optional<uint64_t> duration, std::string_view kind,
                          std::string_view label, std::optional<std::string>) {
      // A missing duration is logged as 0, so the log does not tell it from a real zero.
      log(fmt::format("debug {} {} at={} duration={}", kind, label, at, duration.value_or(0)));
    };
    n.debug.event = [this](platform::App&, std::string_view kind, std::string_view label,
                           std::optional<std::string> detail) {
      log(fmt::format("debug {} {} {}", kind, label, detail.value_or("-")));
    };
    n.clock = clock.clock();
    n.spawn = threads.spawner();
    return n;
  }

  void SetUp() override {
    player->observe([this](std::string_view name) { log(fmt::format("sound {}", name)); });
    app.manage(std::make_shared<pipeline::Pipeline>());
    // Comes after the pipeline is managed, since attaching works on the app's pipeline.
    if (attach_engine) pipeline::attach(app, channel);
    app.facilities().install<platform::microphone::Host>(mic);
    app.facilities().install<platform::sound::Player>(player);
    app.manage(std::make_shared<dictation::Dictation>(neighbours()));
  }

  void TearDown() override {
    dictation::cancel(app);  // a dictation still recording stops its capture here
    // Must come before the join: a watchdog still asleep on the fake clock would otherwise never
    // end, and the join would hang.
    clock.release();
    threads.join_all();
    dict().shutdown();
  }

  dictation::Dictation& dict() { return app.state<dictation::Dictation>(); }

  // Log lines and app events merged in the order they happened; events as "emit <target> <event> <payload>".
  std::vector<std::string> merged() {
    // The events are copied before the lines, so a line logged in between can carry a count larger
    // than this list. The bound in the loop below allows for that.
    auto events = app.events();
    std::vector<std::pair<size_t, std::string>> copy;
    {
      std::lock_guard l(m);
      copy = lines;
    }
    std::vector<std::string> out;
    size_t e = 0;
    for (const auto& [at, line] : copy) {
      // Emits the events that came before the line. With three events and lines at counts 0 and 2,
      // the order is first line, two events, second line, third event.
      for (; e < at && e < events.size(); ++e)
        out.push_back(fmt::format("emit {} {} {}", events[e].target, events[e].event, events[e].payload.dump()));
      out.push_back(line);
    }
    for (; e < events.size(); ++e)
      out.push_back(fmt::format("emit {} {} {}", events[e].target, events[e].event, events[e].payload.dump()));
    return out;
  }

  // The merged lines from the first one that starts with `from`, keeping those that start
  // with one of the prefixes.
  std::vector<std::string> since(const std::string& from, const std::vector<std::string>& prefixes = {}) {
    auto all = merged();
    std::vector<std::string> out;
    bool on = false;
    for (const auto& l : all) {
      // The line that switches the search on must pass the prefixes too: since("step Started",
      // {"sound"}) leaves out the step itself. If nothing matches, the result is empty.
      if (!on && l.rfind(from, 0) == 0) on = true;
      if (!on) continue;
      if (prefixes.empty()) {
        out.push_back(l);
        continue;
      }
      for (const auto& p : prefixes)
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          // A line that matches two prefixes is still listed once.
          break;
        }
    }
    return out;
  }

  bool saw(const std::string& line) {
    // Compares whole lines, so a prefix alone does not match.
    for (const auto& l : merged())
      if (l == line) return true;
    return false;
  }

  // Polls until `pred` holds (threads of the dictation run on their own).
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds timeout = 5s) {
    // Uses the real clock, because the threads waited for run in real time while the fake clock
    // stands still.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check, for a condition that became true during the final sleep.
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
        // A frame is a four-byte stream number followed by four-byte samples, so 6404 bytes give
        // (6404 - 4) / 4 = 1600. The copy avoids reading an integer from memory that may not be
        // aligned for it.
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

  void set_insertion(dictation::Insertion i) {
    // The settings neighbour copies under the same mutex, so a dictation thread sees either the
    // old value or the new one.
    std::lock_guard l(m);
    settings.insertion = i;
  }

  int phase() { return dict().status(); }

  // Starts a dictation and finishes it after a hold of 400 ms: the phase is then transcribing
  // and the finish thread has sent "stop".
  void dictate_and_release() {
    dictation::on_press(app);
    // 1 is recording and 2 is transcribing. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(phase(), 1);
    clock.advance(400ms);
    dictation::on_release(app);
    ASSERT_EQ(phase(), 2);
    ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  }

  void event(uint64_t id, pipeline::Event e) { dictation::handle_event(app, id, e); }
};

// An input-method session that logs what it is asked and answers as told.
struct FakeSession : dictation::ImeSession {
  // Not owned: the session writes to the fixture's log even in its destructor, so the fixture must
  // outlive it.
  Fixture* f;
  std::optional<std::string> mark_error, commit_error, cancel_error;
  std::optional<std::string> commit_answer;  // the app takes typed keys only
  dictation::MarkAnswer answer;
  explicit FakeSession(Fixture* f) : f(f) {}
  ~FakeSession() override { f->log("session closed"); }
  mivona::Result<dictation::MarkAnswer> mark(const std::string& text) override {
    f->log(fmt::format("mark [{}]", text));
    // A failed mark returns before the answer is touched, so its "before" text is still there for
    // the next mark that succeeds.
    if (mark_error) return mivona::Error(*mark_error);
    auto a = answer;
    answer.before.reset();  // only the first mark of a composition carries it
    return a;
  }
  mivona::Result<std::optional<std::string>> commit(const std::string& text) override {
    f->log(fmt::format("commit [{}]", text));
    if (commit_error) return mivona::Error(*commit_error);
    // Empty by default, which stands for a commit that the app accepted.
    return commit_answer;
  }
  mivona::Status cancel() override {
    f->log("cancel marked");
    if (cancel_error) return mivona::Error(*cancel_error);
    return {};
  }
};

}  // namespace testing_dictation
