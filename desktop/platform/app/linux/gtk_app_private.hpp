// What the GTK back end's files share: the application's private state (GtkApp::Impl), its
// windows (GtkWin), the main-thread queue and the page origin rules. The application lives in
// gtk_app.cpp, the windows in gtk_window.cpp, the command bridge in gtk_bridge.cpp.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "platform/app/protocol.hpp"

#include <future>
#include <mutex>

#include "platform/app/linux/gtk_app.hpp"

namespace platform::gtk {

inline constexpr const char* kScheme = "mivona";
inline constexpr const char* kOrigin = "mivona://localhost";
inline constexpr const char* kHandler = "mivona";
inline constexpr std::string_view kIpcPrefix = "/.mivona/";

inline auto logger() { return mivona::log::target("app"); }

// JSON as a JavaScript expression. Invalid UTF-8 is replaced rather than thrown on, since
// payloads may carry text read from other programs.
inline std::string js(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What the core calls in a page: the bridge's receiver (window.__mivonaIpc in the pages'
// webkit.ts). The bodies never change and what changes travels as arguments: the page's script
// engine compiles and keeps every distinct script it is given to evaluate, so a script of its
// own per message (one per 100 ms audio frame, 8.5 KB of base64 each) grew the engine page's
// process by hundreds of MiB over a few hundred dictations.
struct PageCall {
  std::string_view body;
  uint32_t channel = 0;                                      // as `c`
  std::vector<std::pair<const char*, std::string>> strings;  // by argument name
};
inline constexpr std::string_view kEventBody = "window.__mivonaIpc&&window.__mivonaIpc.e(JSON.parse(n),JSON.parse(p))";
inline constexpr std::string_view kMessageBody = "window.__mivonaIpc&&window.__mivonaIpc.c(c,JSON.parse(m))";
inline constexpr std::string_view kFrameBody = "window.__mivonaIpc&&window.__mivonaIpc.b(c,d)";

inline bool own_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view o(kOrigin);
  return u.substr(0, o.size()) == o && (u.size() == o.size() || u[o.size()] == '/');
}

// Work posted to the main thread runs in posting order: one queue, drained by one idle
// source at a time.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;
};

// Queues fn for the main thread; dropped once the queue is closed.
void post(const std::shared_ptr<MainQueue>& q, std::function<void()> fn);
// Closes the queue when the loop has ended: what waits in it and what comes later is dropped.
void close_queue(const std::shared_ptr<MainQueue>& q);

// What a loaded page is: its generation grows with every committed load, so channels that
// the previous page made stop accepting messages.
struct PageState {
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> alive{true};
};

class GtkWin;

struct GtkApp::Impl : std::enable_shared_from_this<GtkApp::Impl> {
  App* owner = nullptr;  // the handle, for its facility record
  AppConfig config;
  Options options;
  std::thread::id main_id = std::this_thread::get_id();
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  mivona::Runtime runtime;
  GtkApplication* gapp = nullptr;
  std::vector<std::unique_ptr<GtkWin>> windows;
  CommandHandler handler;
  std::function<void(Window&, WindowEvent)> window_handler;
  std::function<void(RunEvent)> on_event;
  bool started = false;
  bool ready_sent = false;
  bool exiting = false;
  int exit_status = 0;
  Paths paths;
  protocol::Policy policy;
  std::vector<guint> signal_sources;
  // Byte answers to script messages wait here until the page fetches them (a script
  // message reply carries only text): token -> window and bytes. Main thread only.
  struct PendingBytes {
    std::string window;
    Bytes data;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, PendingBytes> pending_bytes;
  std::string stash_bytes(const std::string& window, Bytes data);

  bool on_main() const { return std::this_thread::get_id() == main_id; }
  void post_main(std::function<void()> fn) { post(queue, std::move(fn)); }
  GtkWin* by_view(WebKitWebView* view);
  GtkWin* by_label(std::string_view label);
  // Pages whose load waits for the first page's (main thread only).
  std::vector<GtkWin*> deferred_pages;
  void load_deferred_pages();
  void startup();
  void activate();
  void request_exit(int status);
  void serve(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, GtkWin* win, std::string_view path);
  void dispatch(GtkWin& win, Invocation inv);
  void framework_call(GtkWin& win, Invocation inv);
  gboolean script_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply);
};

class GtkWin : public Window {
 public:
  GtkWin(GtkApp::Impl& app, WindowConfig cfg) : app_(app), cfg_(std::move(cfg)) {}
  ~GtkWin() override {
    for (auto [signal, hook] : drag_hooks_) g_signal_remove_emission_hook(signal, hook);
    page_->alive = false;
    if (top_) gtk_widget_destroy(top_);
  }

  void create(WebKitWebContext* context);
  // Starts loading the window's page (after create; once, later calls do nothing).
  void load();

  std::string label() const override { return cfg_.label; }
  void show() override {
    on_main([this] {
      if (cfg_.offscreen) return;  // the engine window is never on screen
      load();                      // a page whose load was put off is wanted now
      gtk_widget_show(top_);
      if (cfg_.focusable) gtk_window_present(GTK_WINDOW(top_));
    });
  }
  void show_inactive() override {
    on_main([this] {
      if (cfg_.offscreen || gtk_widget_get_visible(top_)) return;
      // Mapped without a focus request and with the hint that the window manager must not
      // give it the focus either; the window still takes it when the user clicks into it.
      load();
      GtkWindow* gw = GTK_WINDOW(top_);
      gtk_window_set_focus_on_map(gw, FALSE);
      gtk_widget_show(top_);
      gtk_window_set_focus_on_map(gw, cfg_.focusable);
    });
  }
  void hide() override {
    on_main([this] {
      if (!cfg_.offscreen) gtk_widget_hide(top_);
    });
  }
  bool is_visible() const override {
    return const_cast<GtkWin*>(this)->app_main(
        [this] { return !cfg_.offscreen && gtk_widget_get_visible(top_); }, false);
  }
  void set_focus() override {
    on_main([this] {
      if (!cfg_.offscreen && cfg_.focusable) gtk_window_present(GTK_WINDOW(top_));
    });
  }
  void set_title(const std::string& title) override {
    on_main([this, title] { gtk_window_set_title(GTK_WINDOW(top_), title.c_str()); });
  }
  void set_position(double x, double y) override;
  void set_size(double width, double height) override;
  Rect outer_rect() const override;
  void emit(std::string_view event, const Json& payload) override {
    PageCall call{kEventBody, 0, {{"n", js(Json(event))}, {"p", js(payload)}}};
    on_main([this, call = std::move(call)] {
      if (own_origin(webkit_web_view_get_uri(view_))) call_page(call);
    });
  }

  // Calls the page's receiver; results are dropped. Main thread.
  void call_page(const PageCall& call) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "c", g_variant_new_uint32(call.channel));
    for (const auto& [name, text] : call.strings) g_variant_builder_add(&args, "{sv}", name, g_variant_new_string(text.c_str()));
    // WebKit reads the arguments without taking the floating reference: held and let go here,
    // or every call would keep its arguments (an audio frame each) for good.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(view_, call.body.data(), static_cast<gssize>(call.body.size()),
                                                   arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
  }

  // The user asked to close the window: the window-event handler decides, else it hides.
  void close_requested() {
    if (app_.window_handler) {
      app_.window_handler(*this, WindowEvent::close_requested);
    } else {
      hide();
    }
  }

  // File drops on the web view (see WindowConfig::drag_drop). Main thread.
  void drag_motion(GdkDragContext* context, guint time);
  void drag_leave();
  void drag_drop(GdkDragContext* context, guint time);
  void drag_data(GdkDragContext* context, GtkSelectionData* data);

  WebKitWebView* view() const { return view_; }
  GtkWidget* top() const { return top_; }
  const WindowConfig& config() const { return cfg_; }
  const std::shared_ptr<PageState>& page() const { return page_; }

 private:
  template <class F>
  void on_main(F f) {
    if (app_.on_main()) {
      f();
    } else {
      app_.post_main(std::move(f));
    }
  }
  // A query answered on the main thread; `ended` once the loop has ended.
  template <class F>
  auto app_main(F f, std::invoke_result_t<F> ended) -> std::invoke_result_t<F> {
    auto post = [this](std::function<void()> fn) { app_.post_main(std::move(fn)); };
    auto answer = hop_to_main(app_.on_main(), post, std::move(f));
    return answer ? std::move(*answer) : std::move(ended);
  }
  std::pair<int, int> primary_origin() const;

  GtkApp::Impl& app_;
  WindowConfig cfg_;
  GtkWidget* top_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<PageState> page_ = std::make_shared<PageState>();
  // The drag over the view, if any: its context (compared, never dereferenced after it
  // ended), whether the page was told it entered, the files it carries once known, and a
  // drop waiting for them.
  GdkDragContext* drag_ = nullptr;
  bool drag_told_ = false;
  std::optional<std::vector<std::string>> drag_paths_;
  bool drop_waiting_ = false;
  bool loaded_ = false;
  std::vector<std::pair<guint, gulong>> drag_hooks_;  // (signal, emission hook)
};

}  // namespace platform::gtk
