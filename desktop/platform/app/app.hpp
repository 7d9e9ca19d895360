// The desktop framework as the core sees it: the application handle with its shared state
// objects, windows by label, events, the main thread, the task runtime and the command
// bridge's call and channel types. The GTK back end (platform/app/linux) and the fake
// (platform/app/fake) implement it. Core modules include only this header.
//
// Threads: run() runs on the main thread (the thread that made the handle); post_main,
// run_on_main, emit_all, Window::emit and Channel::send_* may be called from any thread;
// the other Window operations are forwarded to the main thread when called elsewhere.
// Work posted once the main loop has ended is destroyed unrun; hop_to_main (run_on_main)
// turns that into the answer LOOP_ENDED instead of a wait without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "platform/facilities.hpp"

namespace platform {

using mivona::Json;
using Bytes = std::vector<uint8_t>;

// The answer of work handed to the main thread that never ran: the main loop had ended, or
// ended before the work's turn came.
inline constexpr std::string_view LOOP_ENDED = "the main loop ended before it ran";

// The one hop to the main thread: runs f there and waits for its result, or runs it inline
// when `on_main_thread`. `post` hands a function to the main loop, which either runs it or
// destroys it unrun (when the loop has ended or ends first); then the answer is the error
// LOOP_ENDED and f never runs. App::run_on_main is this for an application handle; a back end
// that holds only its loop's queue calls it directly.
template <class F, class Post>
auto hop_to_main(bool on_main_thread, Post&& post, F f) -> mivona::Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Answer = mivona::Result<R>;
  if (on_main_thread) {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return Answer(f());
    }
  }
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
    void set(Answer a) {
      {
        std::lock_guard lock(mutex);
        if (answer) return;
        answer.emplace(std::move(a));
      }
      cv.notify_all();
    }
  };
  // Travels with the posted work; its destructor answers for work that was destroyed unrun.
  struct Reply {
    explicit Reply(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Reply(const Reply&) = delete;
    ~Reply() { slot->set(mivona::Error(std::string(LOOP_ENDED))); }
    std::shared_ptr<Slot> slot;
  };
  auto slot = std::make_shared<Slot>();
  auto reply = std::make_shared<Reply>(slot);
  post(std::function<void()>([reply, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      reply->slot->set(Answer());
    } else {
      reply->slot->set(Answer(f()));
    }
  }));
  reply.reset();
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  return std::move(*slot->answer);
}

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Point {
  double x = 0, y = 0;
};

struct Monitor {
  std::string name;
  Rect frame;      // logical points, origin at the top left of the primary screen
  Rect work_area;  // the frame less panels and docks
  double scale = 1.0;
  bool primary = false;
};

struct Paths {
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/io.mivona.desktop
  std::filesystem::path resource_dir;  // helper programs ("resources" beside the program)
  std::filesystem::path config_dir;    // $XDG_CONFIG_HOME
  std::filesystem::path runtime_dir;   // $XDG_RUNTIME_DIR (sockets)
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  // Shows the window without activating it: the window that has the keyboard keeps it.
  virtual void show_inactive() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_focus() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_position(double x, double y) = 0;  // logical points
  virtual void set_size(double width, double height) = 0;
  virtual Rect outer_rect() const = 0;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// What a page hands the core in a command argument of type channel. Messages arrive in the
// page in the order sent, JSON and bytes alike.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send_json(const Json& message) = 0;  // false once the page is gone
  virtual bool send_bytes(const uint8_t* data, size_t size) = 0;
  virtual uint32_t id() const = 0;
};

// The one-shot answer of a command call. The first answer wins; later ones are dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  void ok(Json value) { answer(Answer{std::in_place_index<0>, std::move(value)}); }
  void ok_bytes(Bytes bytes) { answer(Answer{std::in_place_index<1>, std::move(bytes)}); }
  void fail(std::string text) { answer(Answer{std::in_place_index<2>, std::move(text)}); }
  using Answer = std::variant<Json, Bytes, std::string>;

 protected:
  virtual void send(Answer answer) = 0;

 private:
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    send(std::move(a));
  }
  std::mutex mutex_;
  bool answered_ = false;
};

// A command call from a page.
struct Invocation {
  std::string command;
  std::string window;                  // label of the calling window
  std::variant<Json, Bytes> body;      // JSON arguments or a raw byte body
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels;  // by argument key
  std::shared_ptr<Responder> reply;
};

// Called on the main thread for every command call of a page.
using CommandHandler = std::function<void(Invocation)>;

// What the run loop reports: ready once, when the loop runs; reopen whenever the program
// is launched again or activated while it runs; exit once, before the loop ends.
enum class RunEvent { ready, exit, reopen };

// What a window reports. A close request never destroys the window: without a handler the
// window is hidden, with one the handler decides.
enum class WindowEvent { close_requested };

class App {
 public:
  virtual ~App() = default;

  // Shared state objects, registered once by type and fetched by type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  T* try_state() {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& state() {
    T* s = try_state<T>();
    if (!s) std::abort();  // a state used before registration is a start-up ordering bug
    return *s;
  }

  // The desktop facilities (platform/facilities.hpp): installed by the Linux list or the fakes,
  // found by interface type; null when absent.
  Facilities& facilities() { return facilities_; }
  template <class F>
  std::shared_ptr<F> facility() const {
    return facilities_.find<F>();
  }

  virtual bool on_main_thread() const = 0;
  // Hands fn to the main loop; once the loop has ended, fn is destroyed unrun.
  virtual void post_main(std::function<void()> fn) = 0;
  // Runs f on the main thread and waits for its result; inline when already there. The
  // error LOOP_ENDED when the main loop ended before f ran (see hop_to_main).
  template <class F>
  auto run_on_main(F f) -> mivona::Result<std::invoke_result_t<F>> {
    return hop_to_main(on_main_thread(), [this](std::function<void()> fn) { post_main(std::move(fn)); }, std::move(f));
  }

  virtual mivona::Runtime& runtime() = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) {
    if (Window* w = window(label)) w->emit(event, payload);
  }
  virtual Paths paths() const = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  // Where the mouse pointer is, in logical points like the monitors; none when the desktop
  // doesn't say.
  virtual std::optional<Point> pointer() const { return std::nullopt; }
  // Ends the run loop; the exit run event runs first.
  virtual void exit(int status) = 0;

  // The run loop. The program's back end and FakeApp implement these; the defaults serve
  // test doubles that only post work and never run a loop of their own.
  // Installs the one command handler; set before run().
  virtual void set_command_handler(CommandHandler) {}
  // Installs the window-event handler (called on the main thread); set before run().
  virtual void set_window_event_handler(std::function<void(Window&, WindowEvent)>) {}
  // Runs the loop on the main thread until exit() and returns the exit status. on_event is
  // called on the main thread.
  virtual int run(std::function<void(RunEvent)>) { return 1; }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  Facilities facilities_;
};

}  // namespace platform
