/*
 * Replaces the desktop with plain memory: a thread drains a queue of posted work, while windows
 * and channels note what was asked of them. One mutex and one condition variable in the
 * application guard the queue, the exit status and the records, and wake the loop, flush() and
 * run(). Command calls, window events and run events travel as posted work, so they reach their
 * handlers one at a time, in the order posted. Those handlers are copied under the lock and called
 * after its release, so they can post, emit or exit without deadlock.
 */
#include "platform/app/fake/fake_app.hpp"

namespace platform::fake {

void FakeWindow::show() { std::lock_guard l(mutex_); visible_ = true; calls_.push_back("show"); }
void FakeWindow::show_inactive() { std::lock_guard l(mutex_); visible_ = true; calls_.push_back("show inactive"); }
void FakeWindow::hide() { std::lock_guard l(mutex_); visible_ = false; calls_.push_back("hide"); }
bool FakeWindow::is_visible() const { std::lock_guard l(mutex_); return visible_; }
void FakeWindow::set_focus() { std::lock_guard l(mutex_); calls_.push_back("focus"); }
void FakeWindow::set_title(const std::string& title) {
  std::lock_guard l(mutex_);
  title_ = title;
  calls_.push_back("title:" + title);
}
void FakeWindow::set_position(double x, double y) {
  std::lock_guard l(mutex_);
  rect_.x = x;
  rect_.y = y;
  calls_.push_back(fmt::format("position:{},{}", x, y));
}
void FakeWindow::set_size(double width, double height) {
  std::lock_guard l(mutex_);
  rect_.width = width;
  rect_.height = height;
  calls_.push_back(fmt::format("size:{},{}", width, height));
}
Rect FakeWindow::outer_rect() const { std::lock_guard l(mutex_); return rect_; }
void FakeWindow::emit(std::string_view event, const Json& payload) {
  // Skips the window's own mutex, as label_ doesn't change. The one list in the application keeps
  // the order across all windows and emit_all().
  app_.record({label_, std::string(event), payload});
}
std::vector<std::string> FakeWindow::calls() const { std::lock_guard l(mutex_); return calls_; }
std::string FakeWindow::title() const { std::lock_guard l(mutex_); return title_; }

bool FakeChannel::send_json(const Json& message) {
  std::lock_guard l(mutex_);
  // A closed channel records nothing, so messages() holds just what the page would have received.
  if (closed_) return false;
  messages_.emplace_back(message);
  return true;
}
bool FakeChannel::send_bytes(const uint8_t* data, size_t size) {
  std::lock_guard l(mutex_);
  if (closed_) return false;
  messages_.emplace_back(Bytes(data, data + size));
  return true;
}
std::vector<std::variant<Json, Bytes>> FakeChannel::messages() const {
  std::lock_guard l(mutex_);
  return messages_;
}
std::vector<Json> FakeChannel::json_messages() const {
  std::lock_guard l(mutex_);
  std::vector<Json> out;
  for (const auto& m : messages_)
    if (m.index() == 0) out.push_back(std::get<0>(m));
  return out;
}

FakeApp::FakeApp(Paths paths) : paths_(std::move(paths)) {
  for (const char* label : {"main", "indicator", "engine", "debug", "meeting-prompt"}) {
    windows_.emplace(label, std::make_unique<FakeWindow>(*this, label));
  }
  // The work area is 30 points shorter than the frame (770 of 800), as if a panel lay along the
  // bottom edge.
  monitors_.push_back({"fake", {0, 0, 1280, 800}, {0, 0, 1280, 770}, 1.0, true});
  // The constructor waits for the new thread's id, so on_main_thread() answers correctly from the
  // first posted item on.
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  main_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    main_loop();
  });
  main_id_ = id.get();
}

FakeApp::~FakeApp() {
  // Ending the loop first runs or drops all posted work, so a runtime task waiting in
  // run_on_main() has its answer before the runtime shuts down.
  end_main_loop();
  runtime_.shutdown();
}

void FakeApp::end_main_loop() {
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  // A thread can't join itself, so a call from posted work just sets the flag. A second call finds
  // nothing left to join.
  if (main_.joinable() && !on_main_thread()) main_.join();
}

void FakeApp::main_loop() {
  std::unique_lock l(mutex_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    // Stopping counts only once the queue is empty, so work posted by the last items still runs.
    // ended_ is set under the lock post_main() checks, so nothing is queued after the loop's last
    // look.
    if (queue_.empty()) {
      ended_ = true;
      return;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The item has left the queue but isn't done; this count keeps flush() waiting for it.
    ++running_;
    l.unlock();
    fn();
    l.lock();
    --running_;
    cv_.notify_all();
  }
}

void FakeApp::post_main(std::function<void()> fn) {
  {
    std::lock_guard l(mutex_);
    if (!ended_) {
      queue_.push_back(std::move(fn));
      cv_.notify_all();
      return;
    }
  }
  // The main loop has ended: fn is destroyed unrun when this returns, outside the lock (a
  // waiting hop answers from its destructor).
}

void FakeApp::flush() {
  std::unique_lock l(mutex_);
  // Must not be called from posted work: the calling item itself holds running_ at 1 and the wait
  // would never end.
  cv_.wait(l, [&] { return queue_.empty() && running_ == 0; });
}

Window* FakeApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Adds one record with the target "*", not one for each window.
void FakeApp::emit_all(std::string_view event, const Json& payload) { record({"*", std::string(event), payload}); }

void FakeApp::record(EmittedEvent e) {
  std::lock_guard l(mutex_);
  events_.push_back(std::move(e));
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard l(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeApp::events_named(std::string_view event) const {
  std::lock_guard l(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.event == event) out.push_back(e);
  return out;
}

void FakeApp::clear_events() {
  std::lock_guard l(mutex_);
  events_.clear();
}

void FakeApp::exit(int status) {
  std::lock_guard l(mutex_);
  // The first status stays: exit(0) followed by exit(3) makes run() return 0.
  if (!exit_status_) exit_status_ = status;
  cv_.notify_all();
}

void FakeApp::set_command_handler(CommandHandler handler) {
  std::lock_guard l(mutex_);
  handler_ = std::move(handler);
}

int FakeApp::run(std::function<void(RunEvent)> on_event) {
  auto report = [this](RunEvent e) {
    post_main([this, e] {
      std::function<void(RunEvent)> cb;
      {
        std::lock_guard l(mutex_);
        run_events_.push_back(e);
        cb = on_event_;
      }
      if (cb) cb(e);
    });
  };
  {
    std::lock_guard l(mutex_);
    on_event_ = std::move(on_event);
  }
  report(RunEvent::ready);
  {
    std::unique_lock l(mutex_);
    // Returns at once when exit() came before run(); ready and exit are both still reported.
    cv_.wait(l, [&] { return exit_status_.has_value(); });
  }
  report(RunEvent::exit);
  // The exit report must have run before on_event_ is cleared, or its callback would be lost.
  flush();
  std::lock_guard l(mutex_);
  on_event_ = nullptr;
  return *exit_status_;
}

void FakeApp::set_window_event_handler(std::function<void(Window&, WindowEvent)> handler) {
  std::lock_guard l(mutex_);
  window_handler_ = std::move(handler);
}

void FakeApp::window_event(std::string_view label, WindowEvent event) {
  Window* w = window(label);
  if (!w) return;
  post_main([this, w, event] {
    std::function<void(Window&, WindowEvent)> h;
    {
      std::lock_guard l(mutex_);
      h = window_handler_;
    }
    if (h) {
      h(*w, event);
    } else {
      w->hide();
    }
  });
}

void FakeApp::invoke(Invocation inv) {
  // The lambda's captures are const when it runs; the shared pointer lets it still move the call
  // into the handler.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  post_main([this, shared] {
    CommandHandler h;
    {
      std::lock_guard l(mutex_);
      h = handler_;
    }
    if (h) {
      h(std::move(*shared));
    } else {
      // Answering here keeps a caller blocked on the responder from waiting forever.
      shared->reply->fail(fmt::format("Command {} not found", shared->command));
    }
  });
}

void FakeApp::reopen() {
  post_main([this] {
    std::function<void(RunEvent)> cb;
    {
      std::lock_guard l(mutex_);
      // Looked up when the work's turn comes, so a reopen that runs outside run() is neither
      // recorded nor reported.
      cb = on_event_;
      if (cb) run_events_.push_back(RunEvent::reopen);
    }
    if (cb) cb(RunEvent::reopen);
  });
}

std::vector<RunEvent> FakeApp::run_events() const {
  std::lock_guard l(mutex_);
  return run_events_;
}

std::optional<int> FakeApp::exit_status() const {
  std::lock_guard l(mutex_);
  return exit_status_;
}

}  // namespace platform::fake
