// A display-free application handle for tests. It owns a "main thread" of its own that runs
// posted work in order; every window, emitted event and channel message is recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "platform/app/app.hpp"

namespace platform::fake {

struct EmittedEvent {
  std::string target;  // window label, or "*" for every window
  std::string event;
  Json payload;
};

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override;
  void show_inactive() override;
  void hide() override;
  bool is_visible() const override;
  void set_focus() override;
  void set_title(const std::string& title) override;
  void set_position(double x, double y) override;
  void set_size(double width, double height) override;
  Rect outer_rect() const override;
  void emit(std::string_view event, const Json& payload) override;

  std::vector<std::string> calls() const;  // "show", "hide", "focus", "title:..", ...
  std::string title() const;

 private:
  FakeApp& app_;
  std::string label_;
  mutable std::mutex mutex_;
  bool visible_ = false;
  std::string title_;
  Rect rect_;
  std::vector<std::string> calls_;
};

class FakeChannel : public Channel {
 public:
  explicit FakeChannel(uint32_t id = 1) : id_(id) {}
  bool send_json(const Json& message) override;
  bool send_bytes(const uint8_t* data, size_t size) override;
  uint32_t id() const override { return id_; }
  void close() { std::lock_guard l(mutex_); closed_ = true; }
  // Every message in send order: JSON as JSON, bytes as {"bytes": size}.
  std::vector<std::variant<Json, Bytes>> messages() const;
  std::vector<Json> json_messages() const;

 private:
  uint32_t id_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::variant<Json, Bytes>> messages_;
};

// Captures a command's answer.
class FakeResponder : public Responder {
 public:
  FakeResponder() : future_(promise_.get_future().share()) {}
  Answer wait() const { return future_.get(); }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 protected:
  void send(Answer a) override { promise_.set_value(std::move(a)); }

 private:
  std::promise<Answer> promise_;
  std::shared_future<Answer> future_;
};

class FakeApp : public App {
 public:
  explicit FakeApp(Paths paths = {});
  ~FakeApp() override;

  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  void post_main(std::function<void()> fn) override;
  mivona::Runtime& runtime() override { return runtime_; }
  Window* window(std::string_view label) override;
  void emit_all(std::string_view event, const Json& payload) override;
  Paths paths() const override { return paths_; }
  std::vector<Monitor> monitors() const override { return monitors_; }
  std::optional<Point> pointer() const override { return pointer_; }
  void exit(int status) override;
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(std::function<void(Window&, WindowEvent)> handler) override;
  // Reports a window event on the fake main thread, as the user closing a window would.
  void window_event(std::string_view label, WindowEvent event);
  // Reports ready on the fake main thread, waits for exit(), reports exit and returns the
  // status.
  int run(std::function<void(RunEvent)> on_event) override;

  // Hands a call to the installed command handler on the fake main thread, as a page would.
  void invoke(Invocation inv);
  // Reports a reopen event as a second launch would (only while run() runs).
  void reopen();
  std::vector<RunEvent> run_events() const;

  // Waits until everything posted to the main thread so far has run.
  void flush();
  // Ends the fake main thread as the program's main loop ends at exit: what was posted so far
  // still runs, what is posted afterwards is destroyed unrun. The destructor ends it too.
  void end_main_loop();
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  void clear_events();
  std::optional<int> exit_status() const;
  void set_monitors(std::vector<Monitor> m) { monitors_ = std::move(m); }
  void set_pointer(std::optional<Point> p) { pointer_ = p; }
  void set_paths(Paths p) { paths_ = std::move(p); }

  void record(EmittedEvent e);

 private:
  void main_loop();
  Paths paths_;
  std::vector<Monitor> monitors_;
  std::optional<Point> pointer_;
  mivona::Runtime runtime_{2};
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool ended_ = false;  // the main thread has returned
  size_t running_ = 0;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_status_;
  CommandHandler handler_;
  std::function<void(Window&, WindowEvent)> window_handler_;
  std::function<void(RunEvent)> on_event_;
  std::vector<RunEvent> run_events_;
  std::thread::id main_id_;
  std::thread main_;
};

}  // namespace platform::fake
