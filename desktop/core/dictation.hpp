// The dictation: the controller that owns the one dictation that can run at a time (shortcut
// press and release, the tray's toggle, Escape, failures, the 30-second watchdog) and the
// worker thread that handles the engine page's results in arrival order and writes the text.
//
// Threads: on_press, on_release, toggle, cancel and set_layers run on the main thread; the
// worker runs handle_event and locked_in; finish, cancel and abandon stop capture and send
// their closing messages on short threads of their own; the capture thread feeds Stream.
// Lock order: `phase` before `output`, and never `phase` while `output` is held.
//
// What a dictation uses of its neighbours (settings, set-up, clean-up routes, history, the
// recordings store, the indicator, the tray, text insertion, the input method, the cancel
// shortcut, the debug log, the microphone, sounds, the clock) comes in through Neighbours, so
// each can be replaced by a fake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/audio.hpp"
#include "core/pipeline.hpp"
#include "platform/app/app.hpp"
#include "platform/microphone/microphone.hpp"
#include "platform/sound/sound.hpp"

namespace commands {
class Table;
}

namespace dictation {

using mivona::Json;
using platform::App;

// How dictated text reaches the focused application (the `insertion` setting).
enum class Insertion { in_place, typing, floating };
// "in place", "as you speak", "from the floating window": the history's wording.
std::string_view insertion_label(Insertion insertion);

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

// What a dictation reads of the settings record.
struct Settings {
  Insertion insertion = Insertion::floating;
  bool sounds = true;
  bool restore_clipboard = true;
  Json voice_commands = nullptr;  // the stored records; null when the setting is absent
  std::string custom_words;
  Json refine = Json::object();
};

// The answer of showing marked text: the caret line when the input method reported it, and
// the text before the composition (present only on the first mark of a composition; null
// read as empty).
struct MarkAnswer {
  std::optional<platform::Rect> line;
  std::optional<std::string> before;
};

// An input-method session in the focused field. Destroying it closes the connection and
// re-selects the input source that was current before it began.
class ImeSession {
 public:
  virtual ~ImeSession() = default;
  virtual mivona::Result<MarkAnswer> mark(const std::string& text) = 0;
  // Inserts the text and ends the composition; a text comes back when the application takes
  // typed keys only, and the caller must type it.
  virtual mivona::Result<std::optional<std::string>> commit(const std::string& text) = 0;
  // Clears the marked text.
  virtual mivona::Status cancel() = 0;
};

// The dictation's "you" track in its pending recording. Destroying it finishes the WAV file.
class DictationAudio {
 public:
  virtual ~DictationAudio() = default;
  virtual mivona::Status write(std::span<const float> samples) = 0;
};

// Where the caret is: its own rectangle, only the focused window's, or unknown.
struct CaretLocation {
  enum class Kind { caret, window, none };
  Kind kind = Kind::none;
  platform::Rect rect;
};

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep_for;
  std::function<uint64_t()> wall_ms;  // milliseconds since the Unix epoch
  static Clock system();
};

// Every neighbour a dictation calls. An empty function means the neighbour is not there: its
// step is skipped, or gives the fallback named beside it.
struct Neighbours {
  std::function<Settings(App&)> settings;                 // the defaults
  std::function<bool(App&)> setup_complete;               // complete
  std::function<void(App&)> show_main_window;
  std::function<std::vector<std::string>(App&)> cleanup_routes;  // none
  std::function<std::string(App&)> cleanup_off_reason;           // "clean-up isn't available here"

  struct History {
    std::function<void(App&, uint64_t id, std::string_view insertion)> begin;
    std::function<void(App&, std::string_view label, std::optional<std::string> detail,
                       std::optional<std::string> text)>
        step;
    std::function<void(App&, const std::vector<pipeline::Stage>&)> stages;
    std::function<void(App&)> cancelled;
    // Closes the entry: idle as empty (cancelled when marked), done as inserted, error as failed.
    std::function<void(App&, const Status&)> finish;
  } history;

  struct Recordings {
    // Makes the recording directory and the "you" track's WAV file, counts an aside and
    // enters the pending dictation recording.
    std::function<mivona::Result<std::unique_ptr<DictationAudio>>(App&, uint64_t id)> open;
    std::function<void(App&, uint64_t id)> discard;
    std::function<void(App&, uint64_t id, const std::string& transcript, const std::string& output)> end;
  } recordings;

  struct Indicator {
    std::function<void(App&, const Status&)> update;
    std::function<void(App&, const platform::Rect& line)> anchor_to_line;
    std::function<bool()> live;  // false
  } indicator;

  std::function<void(App&, const Status&)> tray_update;

  struct Writing {
    std::function<mivona::Status(App&, const std::string& text, bool restore_clipboard)> insert_text;
    std::function<mivona::Status(App&, const std::string& text)> type_text;
    std::function<mivona::Status(App&)> press_return;
    std::function<CaretLocation(App&)> locate_caret;
    std::function<bool(App&)> accessibility_trusted;  // false
  } writing;

  // Registers (true) or removes (false) the cancel shortcut Escape.
  std::function<mivona::Status(App&, bool on)> set_escape;
  // The output start of a dictation, run on a thread of its own for each press.
  std::function<void(App&, uint64_t id, Insertion insertion)> begin_output;

  struct Debug {
    std::function<void(App&, uint64_t at_ms, std::optional<uint64_t> duration_ms, std::string_view kind,
                       std::string_view label, std::optional<std::string> detail)>
        push;
    std::function<void(App&, std::string_view kind, std::string_view label, std::optional<std::string> detail)>
        event;
  } debug;

  Clock clock = Clock::system();
  // Starts a short-lived thread (finish, cancel, abandon, output, Escape); detached by default.
  std::function<void(std::function<void()>)> spawn;
};

// The live state of an input-method session of one dictation.
struct Inline {
  std::unique_ptr<ImeSession> ime_session;
  std::optional<uint64_t> seq;       // seq of the last partial shown inline
  std::optional<uint64_t> returned;  // the epoch in which Return was pressed for a submitting partial
  std::string marked;                // shown as marked text now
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

struct Phase {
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

// Shared state of the dictation, registered at start-up.
class Dictation {
 public:
  explicit Dictation(Neighbours neighbours = {});
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // 0 idle, 1 recording, 2 transcribing.
  int status();
  Neighbours& neighbours() { return neighbours_; }
  // Closes the worker queue and waits for the worker to finish what it holds.
  void shutdown();

  std::mutex phase_mutex;
  Phase phase;
  std::atomic<uint64_t> next_id{0};
  std::mutex output_mutex;
  std::optional<Output> output;
  std::mutex last_mutex;
  std::optional<std::string> last;

 private:
  friend void enqueue(App& app, Work work);
  void run_worker(App& app);

  Neighbours neighbours_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<Work> queue_;
  bool worker_started_ = false;
  bool worker_closed_ = false;
  std::thread worker_;

  friend void set_cancel_enabled(App& app, bool on);
  std::mutex escape_mutex_;
  std::condition_variable escape_cv_;
  uint64_t escape_next_ticket_ = 0;
  uint64_t escape_serving_ = 0;

  friend void handle_event(App& app, uint64_t id, const pipeline::Event& event);
  std::mutex started_mutex_;
  std::optional<uint64_t> speech_started_ms_;
};

// The audio sink of a dictation: streams each chunk to the engine page as stream 0 and
// appends it to the dictation's WAV file; plays the start sound on the first chunk and feeds
// the indicator's level while it is live.
class Stream : public audio::Sink {
 public:
  Stream(App& app, std::unique_ptr<DictationAudio> audio) : app_(app), audio_(std::move(audio)) {}
  void audio(std::vector<float> samples) override;
  void level(float rms) override;

 private:
  App& app_;
  std::unique_ptr<DictationAudio> audio_;
  bool sounded_ = false;
};

// Controller (main thread unless said otherwise).
void on_press(App& app);
void on_release(App& app);
void toggle(App& app);
void cancel(App& app);
void finish(App& app);
void abandon(App& app, uint64_t id, const std::string& message);  // any thread
void fail(App& app, const std::string& message);                 // any thread
void set_status(App& app, const Status& status);                 // any thread
void play_sound(App& app, std::string_view name);
void set_cancel_enabled(App& app, bool on);
mivona::Status set_layers(App& app, Json layers);
std::optional<Output> take_output(App& app);
void discard(std::optional<Output> output);
bool apply_cleanup(App& app);
bool is_active(App& app);

// The output start hands its input-method session over here (or the reason it failed):
// attached as the dictation's live output when the dictation still waits for it, typing
// instead when it failed, closed at once when the dictation has ended meanwhile.
void attach_session(App& app, mivona::Result<std::unique_ptr<ImeSession>> session);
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
