// The dictation: the controller that owns the one dictation that can run at a time (shortcut
// press and release, the tray's toggle, Escape, failures, the 30-second watchdog) and the
// worker thread that handles the engine page's results in arrival order and writes the text.
//
// Threads: on_press, on_release, toggle, cancel and set_layers run on the main thread; the
// worker runs handle_event and locked_in; finish, cancel and abandon stop capture and send
// their closing messages on short threads of their own; the capture thread feeds Stream.
// Lock order: `phase` before `output`, and never `phase` while `output` is held.
//
// A dictation calls its neighbours by name (settings, set-up, clean-up, history, recordings,
// the indicator, the tray, paste, caret, permissions, shortcuts, debug) and reaches the
// microphone and the sound player as the application's registered facilities. Its only seams
// are time (a mivona::Clock) and the starting of its short threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/audio.hpp"
#include "core/ime.hpp"
#include "core/paste.hpp"
#include "core/pipeline.hpp"
#include "core/recording_sessions.hpp"
#include "core/settings.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace dictation {

using mivona::Json;
using platform::App;

// "in place", "as you speak", "from the floating window": the history's wording of the
// insertion setting.
std::string_view insertion_label(settings::Insertion insertion);

// The dictation status shown by the indicator, the tray and the pages.
struct Status {
  enum class State { idle, recording, transcribing, done, error };
  State state = State::idle;
  std::string text;  // the transcript of done, the message of error

  static Status idle() { return {State::idle, {}}; }
  static Status recording() { return {State::recording, {}}; }
  static Status transcribing() { return {State::transcribing, {}}; }
  static Status done(std::string transcript) { return {State::done, std::move(transcript)}; }
  static Status error(std::string message) { return {State::error, std::move(message)}; }
  // {"state": "done", "transcript": ...}, {"state": "error", "message": ...}, {"state": ...}
  Json to_json() const;
  bool ends() const { return state == State::idle || state == State::done || state == State::error; }
};

// What the dictation is doing.
enum class Phase { idle, recording, transcribing };

// The live state of an input-method session of one dictation.
struct Inline {
  std::unique_ptr<ime::imp::Session> ime_session;
  std::optional<uint64_t> seq;       // seq of the last partial shown inline
  std::optional<uint64_t> returned;  // the epoch in which Return was pressed for a submitting partial
  std::string marked;                // shown as marked text now
  bool late = false;                 // the last mark got no reply in time
  std::string committed;             // locked in so far, pieces joined by one space
  std::optional<std::string> locked;  // locked in, possibly still part of the page's results
  uint64_t locked_epoch = 0;         // first epoch whose results no longer include `locked`
  uint64_t epoch = 0;                // checkpoints sent to the engine page
};

// How text reaches the field in the current dictation. Floating keeps no output (none).
struct Output {
  struct Pending {};  // inPlace, session not attached yet
  struct Typing {
    std::string typed;
  };
  std::variant<Pending, std::unique_ptr<Inline>, Typing> value;
};

// The current dictation's phase with what it holds.
struct PhaseState {
  struct Idle {};
  struct Recording {
    std::shared_ptr<audio::Recording> capture;
    std::chrono::steady_clock::time_point started;
    uint64_t id = 0;
    bool hands_free = false;
  };
  struct Transcribing {
    uint64_t id = 0;
  };
  std::variant<Idle, Recording, Transcribing> value;
};

// An item of the worker queue.
struct Work {
  struct Event {
    uint64_t id = 0;
    pipeline::Event event;
  };
  struct LockedIn {};
  std::variant<Event, LockedIn> value;
};

// Shared state of the dictation, registered at start-up. Its state is its own: the
// controller and the worker (dictation.cpp) change it; others ask for the phase and the last
// dictation's text.
class Dictation {
 public:
  // Starts a short-lived thread (finish, cancel, abandon, output, Escape).
  using Spawn = std::function<void(std::function<void()>)>;
  // Without a spawner the threads are detached.
  explicit Dictation(std::shared_ptr<mivona::Clock> clock = mivona::Clock::system(), Spawn spawn = {});
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  Phase phase();
  // The text of the last dictation that ended with one ("Copy Last Dictation").
  std::optional<std::string> last();
  // Closes the worker queue and waits for the worker to finish what it holds.
  void shutdown();

 private:
  friend struct Access;  // dictation.cpp
  friend struct Probe;   // the dictation's tests

  struct Fields {
    std::shared_ptr<mivona::Clock> clock;
    Spawn spawn;

    std::mutex phase_mutex;
    PhaseState phase;
    std::atomic<uint64_t> next_id{0};
    std::mutex output_mutex;
    std::optional<Output> output;
    // The clipboard's contents read at the end of a recording that will be pasted (its id), for
    // the paste to put back afterwards (under output_mutex).
    std::optional<std::pair<uint64_t, std::shared_future<paste::Saved>>> saved_clipboard;
    std::mutex last_mutex;
    std::optional<std::string> last;

    std::mutex worker_mutex;
    std::condition_variable worker_cv;
    std::deque<Work> queue;
    bool worker_started = false;
    bool worker_closed = false;
    std::thread worker;

    std::mutex escape_mutex;
    std::condition_variable escape_cv;
    uint64_t escape_next_ticket = 0;
    uint64_t escape_serving = 0;

    std::mutex started_mutex;
    std::optional<uint64_t> speech_started_ms;

    // The latest partial text of a dictation (its id), kept for the program's end.
    std::mutex heard_mutex;
    std::optional<std::pair<uint64_t, std::string>> heard;
  };
  Fields f_;
};

// The audio sink of a dictation: streams each chunk to the engine page as stream 0 and
// appends it to the dictation's WAV file; plays the start sound on the first chunk and feeds
// the indicator's level while it is live.
class Stream : public audio::Sink {
 public:
  Stream(App& app, std::unique_ptr<recording_sessions::DictationAudio> audio) : app_(app), audio_(std::move(audio)) {}
  void audio(std::vector<float> samples) override;
  void level(float rms) override;

 private:
  App& app_;
  std::unique_ptr<recording_sessions::DictationAudio> audio_;
  bool sounded_ = false;
};

// Controller (main thread unless said otherwise).
void on_press(App& app);
void on_release(App& app);
void toggle(App& app);
void cancel(App& app);
void finish(App& app);
void abandon(App& app, uint64_t id, const std::string& message);  // any thread
// The program's end (the exit path, main thread): a dictation still recording or waiting for
// its text ends at once. Its capture stops, its audio is kept as a recording with the text
// heard so far, and its history entry ends as failed with kEndedByQuit and that text.
void end_at_exit(App& app);
inline constexpr std::string_view kEndedByQuit = "Mivona quit before the dictation ended.";
void fail(App& app, const std::string& message);                 // any thread
void set_status(App& app, const Status& status);                 // any thread
void play_sound(App& app, std::string_view name);
void set_cancel_enabled(App& app, bool on);
mivona::Status set_layers(App& app, Json layers);
std::optional<Output> take_output(App& app);
void discard(std::optional<Output> output);
bool apply_cleanup(App& app);
bool is_active(App& app);

// The output start of dictation `id`, a short job started by on_press (the program runs it on
// the runtime's blocking pool): warms the clean-up helper, reads and records the focused
// field's context (cleanupContext on), learns the vocabulary on screen, tells the engine page
// the context, shows the indicator and, in place, opens the input-method session. Returns once that is done; never waits for the
// dictation to end. A dictation that is no longer current gets nothing more from it.
void begin_output(App& app, uint64_t id, settings::Insertion insertion);
// The output start hands dictation `id`'s input-method session over here (or the reason it
// failed): attached as the live output while that dictation still waits for it, typing
// instead when it failed, closed at once when that dictation has ended or another one runs.
void attach_session(App& app, uint64_t id, mivona::Result<std::unique_ptr<ime::imp::Session>> session);
// The callback for the session's "checkpoint" broadcasts: queues a lock-in for the worker.
std::function<void()> checkpoint_callback(App& app);

// Worker.
void enqueue(App& app, Work work);
void handle_event(App& app, uint64_t id, const pipeline::Event& event);  // worker thread only
void locked_in(App& app);                                                // worker thread only
void delivered(App& app, const std::string& text, bool submit);
// Byte length of the longest common prefix, compared character by character.
size_t common_prefix(std::string_view a, std::string_view b);

}  // namespace dictation
