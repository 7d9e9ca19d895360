#include "platform/app/linux/gtk_app.hpp"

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
#include <thread>

#include "base/log.hpp"
#include "platform/app/protocol.hpp"

namespace platform::gtk {
namespace {

constexpr const char* kScheme = "mivona";
constexpr const char* kOrigin = "mivona://localhost";
constexpr const char* kHandler = "mivona";
constexpr std::string_view kIpcPrefix = "/.mivona/";

auto logger() { return mivona::log::target("app"); }

// JSON as a JavaScript expression. Invalid UTF-8 is replaced rather than thrown on, since
// payloads may carry text read from other programs.
std::string js(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
constexpr std::string_view kEventBody = "window.__mivonaIpc&&window.__mivonaIpc.e(JSON.parse(n),JSON.parse(p))";
constexpr std::string_view kMessageBody = "window.__mivonaIpc&&window.__mivonaIpc.c(c,JSON.parse(m))";
constexpr std::string_view kFrameBody = "window.__mivonaIpc&&window.__mivonaIpc.b(c,d)";

bool own_origin(const char* uri) {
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

gboolean drain(gpointer data) {
  auto* q = static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> items;
  {
    std::lock_guard l((*q)->mutex);
    items.swap((*q)->items);
    (*q)->scheduled = false;
  }
  for (auto& fn : items) {
    if (fn) fn();
  }
  return G_SOURCE_REMOVE;
}

void post(const std::shared_ptr<MainQueue>& q, std::function<void()> fn) {
  {
    std::lock_guard l(q->mutex);
    if (!q->closed) {
      q->items.push_back(std::move(fn));
      if (!q->scheduled) {
        q->scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<MainQueue>(q),
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
      }
      return;
    }
  }
  // The loop has ended: fn is destroyed unrun when this returns, outside the lock (a waiting
  // hop answers from its destructor).
}

// Once the loop has ended nothing drains the queue again: what waits in it is dropped, and
// so is everything posted later.
void close_queue(const std::shared_ptr<MainQueue>& q) {
  std::deque<std::function<void()>> dropped;
  std::lock_guard l(q->mutex);
  q->closed = true;
  dropped.swap(q->items);
  // `dropped` is destroyed after the lock is released (declared before it).
}

// What a loaded page is: its generation grows with every committed load, so channels that
// the previous page made stop accepting messages.
struct PageState {
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> alive{true};
};

}  // namespace

class GtkWin;

struct GtkApp::Impl : std::enable_shared_from_this<GtkApp::Impl> {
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
  void startup();
  void activate();
  void request_exit(int status);
  void serve(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, GtkWin* win, std::string_view path);
  void dispatch(GtkWin& win, Invocation inv);
  void framework_call(GtkWin& win, Invocation inv);
  gboolean script_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply);
};

namespace {

void finish_bytes(WebKitURISchemeRequest* request, guint status, const std::string& mime, Bytes body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* holder = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  // Setting the headers replaces everything set before, the content type included.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// The answer slot of a call that came as a script message: the page's promise resolves
// with an envelope text ({"ok": value} or {"err": text}) or with an ArrayBuffer.
class ScriptResponder : public Responder {
 public:
  ScriptResponder(std::weak_ptr<GtkApp::Impl> app, std::string window, WebKitScriptMessageReply* reply,
                  JSCContext* context)
      : app_(std::move(app)), window_(std::move(window)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptResponder() override {
    if (!sent_) deliver(Answer{std::in_place_index<2>, std::string("the command ended without an answer")});
  }

 protected:
  void send(Answer a) override {
    sent_ = true;
    deliver(std::move(a));
  }

 private:
  void deliver(Answer a) {
    auto app = app_.lock();
    if (!app) return;  // the program is ending; the page goes with it
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto shared = std::make_shared<Answer>(std::move(a));
    auto fn = [app, window = window_, reply, context, shared] {
      JSCValue* value = nullptr;
      switch (shared->index()) {
        case 0:
          value = jsc_value_new_string(context, js(Json{{"ok", std::get<0>(*shared)}}).c_str());
          break;
        case 1: {
          std::string token = app->stash_bytes(window, std::move(std::get<1>(*shared)));
          value = jsc_value_new_string(context, js(Json{{"bytes", token}}).c_str());
          break;
        }
        default:
          value = jsc_value_new_string(context, js(Json{{"err", std::get<2>(*shared)}}).c_str());
          break;
      }
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (app->on_main()) {
      fn();
    } else {
      app->post_main(fn);
    }
  }
  std::weak_ptr<GtkApp::Impl> app_;
  std::string window_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

// The answer slot of a call that came as a POST with a raw body: the reply is the HTTP
// answer itself (JSON, bytes, or the error text with status 500).
class RequestResponder : public Responder {
 public:
  RequestResponder(std::weak_ptr<GtkApp::Impl> app, WebKitURISchemeRequest* request)
      : app_(std::move(app)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~RequestResponder() override {
    if (!sent_) deliver(Answer{std::in_place_index<2>, std::string("the command ended without an answer")});
  }

 protected:
  void send(Answer a) override {
    sent_ = true;
    deliver(std::move(a));
  }

 private:
  void deliver(Answer a) {
    auto app = app_.lock();
    if (!app) return;
    WebKitURISchemeRequest* request = request_;
    auto shared = std::make_shared<Answer>(std::move(a));
    auto fn = [request, shared] {
      switch (shared->index()) {
        case 0: {
          std::string text = js(std::get<0>(*shared));
          finish_bytes(request, 200, "application/json", Bytes(text.begin(), text.end()), {});
          break;
        }
        case 1: finish_bytes(request, 200, "application/octet-stream", std::move(std::get<1>(*shared)), {}); break;
        default: {
          const std::string& text = std::get<2>(*shared);
          finish_bytes(request, 500, "text/plain; charset=utf-8", Bytes(text.begin(), text.end()), {});
          break;
        }
      }
      g_object_unref(request);
    };
    if (app->on_main()) {
      fn();
    } else {
      app->post_main(fn);
    }
  }
  std::weak_ptr<GtkApp::Impl> app_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> sent_{false};
};

}  // namespace

Bytes take_request_body(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  uint8_t buf[65536];
  for (;;) {
    GError* e = nullptr;
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &e);
    if (n < 0) {
      logger()->warn("couldn't read a request body: {}", e ? e->message : "unknown error");
      if (e) g_error_free(e);
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  g_object_unref(stream);
  return out;
}

class GtkWin : public Window {
 public:
  GtkWin(GtkApp::Impl& app, WindowConfig cfg) : app_(app), cfg_(std::move(cfg)) {}
  ~GtkWin() override {
    page_->alive = false;
    if (top_) gtk_widget_destroy(top_);
  }

  void create(WebKitWebContext* context);

  std::string label() const override { return cfg_.label; }
  void show() override {
    on_main([this] {
      if (cfg_.offscreen) return;  // the engine window is never on screen
      gtk_widget_show(top_);
      if (cfg_.focusable) gtk_window_present(GTK_WINDOW(top_));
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
};

namespace {

// A channel made by a page: JSON messages and base64 frames go through the one page-call
// path, posted to the main thread, so the page sees them in send order.
class GtkChannel : public Channel {
 public:
  GtkChannel(std::weak_ptr<GtkApp::Impl> app, GtkWin* win, uint32_t id)
      : app_(std::move(app)), win_(win), page_(win->page()), generation_(page_->generation.load()), id_(id) {}

  bool send_json(const Json& message) override { return send({kMessageBody, id_, {{"m", js(message)}}}); }
  bool send_bytes(const uint8_t* data, size_t size) override {
    gchar* b64 = g_base64_encode(data, size);
    bool ok = send({kFrameBody, id_, {{"d", b64}}});
    g_free(b64);
    return ok;
  }
  uint32_t id() const override { return id_; }

 private:
  bool live() const { return page_->alive && page_->generation == generation_; }
  bool send(PageCall call) {
    if (!live()) return false;
    auto app = app_.lock();
    if (!app) return false;
    app->post_main([win = win_, page = page_, gen = generation_, call = std::move(call)] {
      if (page->alive && page->generation == gen) win->call_page(call);
    });
    return true;
  }
  std::weak_ptr<GtkApp::Impl> app_;
  GtkWin* win_;
  std::shared_ptr<PageState> page_;
  uint64_t generation_;
  uint32_t id_;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<PageState*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) ++page->generation;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_origin(uri)) return FALSE;
  // Pages open links through the core; nothing else may replace a page or open a window.
  logger()->warn("blocked navigation to {}", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no Reload / Back / Inspect items in the product's windows
}

gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  logger()->error("the page of window {} ended ({}); loading it again", win->label(),
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
  return FALSE;
}

}  // namespace

void GtkWin::create(WebKitWebContext* context) {
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler, nullptr);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<GtkWin*>(data);
                     return win->app_.script_message(*win, value, reply);
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  bool devtools = std::getenv("MIVONA_DEVTOOLS") != nullptr;
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Accelerated compositing draws nothing on displays without working GL (virtual displays,
  // some drivers); the pages are small and draw fine in software.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("MIVONA_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content_);  // the view holds it
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), page_.get());
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (!devtools) g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);

  int w = static_cast<int>(cfg_.width), h = static_cast<int>(cfg_.height);
  if (cfg_.offscreen) {
    top_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(top_), w, h);
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_container_add(GTK_CONTAINER(top_), GTK_WIDGET(view_));
    gtk_widget_show_all(top_);
  } else {
    top_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(top_);
    gtk_window_set_title(gw, cfg_.title.c_str());
    gtk_window_set_default_size(gw, w, h);
    gtk_window_set_resizable(gw, cfg_.resizable);
    if (!cfg_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_set_decorated(gw, cfg_.decorations);
    if (cfg_.min_width || cfg_.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(cfg_.min_width.value_or(0));
      geometry.min_height = static_cast<int>(cfg_.min_height.value_or(0));
      gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (cfg_.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (!cfg_.focusable) {
      gtk_window_set_accept_focus(gw, FALSE);
      gtk_window_set_focus_on_map(gw, FALSE);
    }
    gtk_window_set_keep_above(gw, cfg_.always_on_top);
    if (cfg_.visible_on_all_workspaces) gtk_window_stick(gw);
    gtk_window_set_skip_taskbar_hint(gw, cfg_.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, cfg_.skip_taskbar);
    if (cfg_.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(top_);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(top_, rgba);
      gtk_widget_set_app_paintable(top_, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    if (app_.gapp) gtk_window_set_application(gw, app_.gapp);
    gtk_container_add(GTK_CONTAINER(top_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(top_, "delete-event", G_CALLBACK(on_delete), this);
    if (cfg_.visible) gtk_widget_show(top_);
  }
  std::string uri = std::string(kOrigin) + "/" + cfg_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
}

std::pair<int, int> GtkWin::primary_origin() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {0, 0};
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  if (!primary) return {0, 0};
  GdkRectangle r;
  gdk_monitor_get_geometry(primary, &r);
  return {r.x, r.y};
}

void GtkWin::set_position(double x, double y) {
  on_main([this, x, y] {
    auto [ox, oy] = primary_origin();
    gtk_window_move(GTK_WINDOW(top_), static_cast<int>(x) + ox, static_cast<int>(y) + oy);
  });
}

void GtkWin::set_size(double width, double height) {
  on_main([this, width, height] {
    int w = static_cast<int>(width), h = static_cast<int>(height);
    if (!cfg_.resizable || cfg_.offscreen) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(GTK_WINDOW(top_), w, h);
  });
}

Rect GtkWin::outer_rect() const {
  return const_cast<GtkWin*>(this)->app_main([this] {
    auto [ox, oy] = primary_origin();
    GdkWindow* gdk = gtk_widget_get_window(top_);
    if (gdk && gtk_widget_get_visible(top_) && !cfg_.offscreen) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      return Rect{double(r.x - ox), double(r.y - oy), double(r.width), double(r.height)};
    }
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(top_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(top_), &w, &h);
    return Rect{double(x - ox), double(y - oy), double(w), double(h)};
  }, Rect{});
}

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWin*>(data)->close_requested();
  return TRUE;  // never destroyed by the user
}

}  // namespace

GtkWin* GtkApp::Impl::by_view(WebKitWebView* view) {
  for (auto& w : windows)
    if (w->view() == view) return w.get();
  return nullptr;
}

GtkWin* GtkApp::Impl::by_label(std::string_view label) {
  for (auto& w : windows)
    if (w->label() == label) return w.get();
  return nullptr;
}

void GtkApp::Impl::startup() {
  started = true;
  constexpr int kIcon = 32;
  if (config.window_icon.size() == size_t{kIcon} * kIcon * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIcon, kIcon,
                                               kIcon * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  for (const auto& cfg : config.windows) {
    if (!cfg.create) continue;
    auto win = std::make_unique<GtkWin>(*this, cfg);
    win->create(context);
    windows.push_back(std::move(win));
  }
}

void GtkApp::Impl::activate() {
  if (!on_event) return;
  if (!ready_sent) {
    ready_sent = true;
    on_event(RunEvent::ready);
  } else {
    on_event(RunEvent::reopen);
  }
}

void GtkApp::Impl::request_exit(int status) {
  if (exiting) return;
  exiting = true;
  exit_status = status;
  if (on_event && ready_sent) on_event(RunEvent::exit);
  if (gapp) g_application_quit(G_APPLICATION(gapp));
}

void GtkApp::Impl::serve(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWin* win = view ? by_view(view) : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!own_origin(uri)) {
    finish_error(request, "not found");
    return;
  }
  std::string raw = webkit_uri_scheme_request_get_path(request);
  if (raw.substr(0, kIpcPrefix.size()) == kIpcPrefix) {
    serve_ipc(request, win, std::string_view(raw).substr(kIpcPrefix.size()));
    return;
  }
  gchar* unescaped = g_uri_unescape_string(raw.c_str(), nullptr);
  std::string path = unescaped ? unescaped : raw;
  g_free(unescaped);
  auto reply = config.assets ? protocol::serve(*config.assets, path, policy) : std::nullopt;
  if (!reply) {
    finish_error(request, fmt::format("Asset `{}` not found", path));
    return;
  }
  logger()->debug("serving {} for {}", reply->path, path);
  finish_bytes(request, 200, reply->mime, std::move(reply->body), {{"Content-Security-Policy", reply->csp}});
}

std::string GtkApp::Impl::stash_bytes(const std::string& window, Bytes data) {
  auto now = std::chrono::steady_clock::now();
  // An answer nobody fetched within a minute belonged to a page that went away.
  for (auto it = pending_bytes.begin(); it != pending_bytes.end();) {
    it = now - it->second.at > std::chrono::minutes(1) ? pending_bytes.erase(it) : std::next(it);
  }
  gchar* uuid = g_uuid_string_random();
  std::string token = uuid;
  g_free(uuid);
  pending_bytes[token] = PendingBytes{window, std::move(data), now};
  return token;
}

void GtkApp::Impl::serve_ipc(WebKitURISchemeRequest* request, GtkWin* win, std::string_view rest) {
  // Only our own pages, in our own windows, may call: the view's page must be ours too
  // (a request can come from a document whose address is still being replaced).
  const char* page_uri = win ? webkit_web_view_get_uri(win->view()) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view verb = method ? method : "";
  constexpr std::string_view kInvoke = "invoke/";
  constexpr std::string_view kReply = "reply/";
  auto refuse = [&](const char* why) {
    logger()->warn("refused a bridge request from {}: {}", page_uri ? page_uri : "an unknown page", why);
    std::string text = "refused";
    finish_bytes(request, 403, "text/plain; charset=utf-8", Bytes(text.begin(), text.end()), {});
  };
  if (!win || !own_origin(page_uri)) return refuse("not the application's own page");

  if (verb == "GET" && rest.substr(0, kReply.size()) == kReply) {
    auto it = pending_bytes.find(std::string(rest.substr(kReply.size())));
    if (it == pending_bytes.end() || it->second.window != win->label()) return refuse("no such answer");
    Bytes data = std::move(it->second.data);
    pending_bytes.erase(it);
    finish_bytes(request, 200, "application/octet-stream", std::move(data), {});
    return;
  }
  if (verb != "POST" || rest.substr(0, kInvoke.size()) != kInvoke) return refuse("unknown request");
  gchar* command = g_uri_unescape_string(std::string(rest.substr(kInvoke.size())).c_str(), nullptr);
  std::string name = command ? command : "";
  g_free(command);
  Bytes body = take_request_body(webkit_uri_scheme_request_get_http_body(request));
  Invocation inv{name, win->label(), std::move(body), {},
                 std::make_shared<RequestResponder>(weak_from_this(), request)};
  dispatch(*win, std::move(inv));
}

namespace {

// The framework's own operations that pages may call (names as the pages' modules call
// them). Everything else under "plugin:" (changing windows, the store, shortcuts, login
// item, updates) is the core's alone.
const char* const kFrameworkOps[] = {
    "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
    "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
};

std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

bool bool_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const Json& f : args["filters"]) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    for (const Json& ext : f["extensions"]) {
      if (!ext.is_string()) continue;
      std::string e = ext.get<std::string>();
      gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gchar* upper = g_ascii_strup(e.c_str(), -1);
      gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct DialogCall {
  std::shared_ptr<Responder> reply;
  bool multiple = false;
};

// Open and save dialogs: answers the chosen path (a list with "multiple"), or null when
// the user cancelled.
void file_dialog(GtkWindow* parent, const Json& args, bool save, std::shared_ptr<Responder> reply) {
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (bool_arg(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                    : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = text_arg(args, "title").value_or(save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  bool multiple = !save && bool_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto path = text_arg(args, "defaultPath")) {
    std::filesystem::path p(*path);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  add_filters(chooser, args);
  auto* call = new DialogCall{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* call = static_cast<DialogCall*>(data);
                     Json answer(nullptr);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                       if (call->multiple) {
                         answer = Json::array();
                         GSList* files = gtk_file_chooser_get_filenames(c);
                         for (GSList* l = files; l; l = l->next) answer.push_back(static_cast<char*>(l->data));
                         g_slist_free_full(files, g_free);
                       } else if (gchar* f = gtk_file_chooser_get_filename(c)) {
                         answer = f;
                         g_free(f);
                       }
                     }
                     call->reply->ok(answer);
                     delete call;
                     g_object_unref(d);
                   }),
                   call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A message dialog: answers true for OK or Yes, false otherwise.
void message_dialog(GtkWindow* parent, const Json& args, std::shared_ptr<Responder> reply) {
  std::string kind = text_arg(args, "kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  std::string buttons = text_arg(args, "buttons").value_or("ok");
  GtkButtonsType b = buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "yesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, b, "%s",
                                             text_arg(args, "message").value_or("").c_str());
  if (auto title = text_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  auto* call = new DialogCall{std::move(reply), false};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* call = static_cast<DialogCall*>(data);
                     call->reply->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete call;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   call);
  gtk_widget_show(dialog);
}

}  // namespace

void GtkApp::Impl::framework_call(GtkWin& win, Invocation inv) {
  bool granted = std::find(config.capability_windows.begin(), config.capability_windows.end(), win.label()) !=
                 config.capability_windows.end();
  bool known = false;
  for (const char* op : kFrameworkOps) known = known || inv.command == op;
  if (!granted || !known) {
    logger()->warn("refused {} from window {}", inv.command, win.label());
    inv.reply->fail(fmt::format("{} not allowed on window {}: the access-control list doesn't grant it",
                                inv.command, win.label()));
    return;
  }
  const Json* args = std::get_if<Json>(&inv.body);
  Json none = Json::object();
  const Json& a = args ? *args : none;
  GtkWindow* parent = win.config().offscreen ? nullptr : GTK_WINDOW(win.top());
  if (inv.command == "plugin:app|name") return inv.reply->ok(config.product_name);
  if (inv.command == "plugin:app|version") return inv.reply->ok(config.version);
  if (inv.command == "plugin:app|identifier") return inv.reply->ok(config.identifier);
  if (inv.command == "plugin:dialog|open") return file_dialog(parent, a, false, inv.reply);
  if (inv.command == "plugin:dialog|save") return file_dialog(parent, a, true, inv.reply);
  if (inv.command == "plugin:dialog|message") return message_dialog(parent, a, inv.reply);
}

void GtkApp::Impl::dispatch(GtkWin& win, Invocation inv) {
  if (inv.command.rfind("plugin:", 0) == 0) return framework_call(win, std::move(inv));
  if (!handler) {
    inv.reply->fail(fmt::format("Command {} not found", inv.command));
    return;
  }
  handler(std::move(inv));
}

gboolean GtkApp::Impl::script_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  auto answer = std::make_shared<ScriptResponder>(weak_from_this(), win.label(), reply, context);
  const char* page_uri = webkit_web_view_get_uri(win.view());
  if (!own_origin(page_uri)) {
    logger()->warn("refused a bridge message from {} in window {}", page_uri ? page_uri : "", win.label());
    answer->fail("refused: the page is not the application's own");
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto parsed = mivona::parse_json(text);
  if (!parsed || !parsed->is_object() || !(*parsed)["kind"].is_string()) {
    answer->fail("malformed bridge message");
    return TRUE;
  }
  Json& msg = *parsed;
  std::string kind = msg["kind"].get<std::string>();
  if (kind == "emit" && msg["event"].is_string()) {
    // Emitting an event is one of the framework's operations: only the capability's windows.
    bool granted = std::find(config.capability_windows.begin(), config.capability_windows.end(), win.label()) !=
                   config.capability_windows.end();
    if (!granted) {
      logger()->warn("refused an event from window {}", win.label());
      answer->fail(fmt::format("event.emit not allowed on window {}", win.label()));
      return TRUE;
    }
    Json payload = msg.contains("payload") ? msg["payload"] : Json(nullptr);
    std::string event = msg["event"].get<std::string>();
    for (auto& w : windows) w->emit(event, payload);
    answer->ok(nullptr);
    return TRUE;
  }
  if (kind != "invoke" || !msg["cmd"].is_string()) {
    answer->fail("malformed bridge message");
    return TRUE;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  Invocation inv{msg["cmd"].get<std::string>(), win.label(), args, {}, answer};
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      const Json& v = it.value();
      if (v.is_object() && v.size() == 1 && v.contains("__channel__") && v["__channel__"].is_number_unsigned() &&
          v["__channel__"].get<uint64_t>() <= UINT32_MAX) {
        inv.channels[it.key()] =
            std::make_shared<GtkChannel>(weak_from_this(), &win, static_cast<uint32_t>(v["__channel__"].get<uint64_t>()));
      }
    }
  }
  dispatch(win, std::move(inv));
  return TRUE;
}

namespace {

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace

GtkApp::GtkApp(AppConfig config, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  impl_->options = std::move(options);
  impl_->policy.wasm_pages = impl_->config.wasm_pages;

  std::filesystem::path data = impl_->options.data_dir.empty()
                                   ? std::filesystem::path(g_get_user_data_dir()) / impl_->config.identifier
                                   : std::filesystem::path(impl_->options.data_dir);
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) logger()->error("couldn't create the data directory {}: {}", data.string(), ec.message());
  ::chmod(data.c_str(), 0700);
  impl_->paths.data_dir = data;
  impl_->paths.resource_dir = program_dir() / "resources";
  impl_->paths.config_dir = g_get_user_config_dir();
  impl_->paths.runtime_dir = g_get_user_runtime_dir();
}

GtkApp::~GtkApp() {
  impl_->runtime.shutdown();
  close_queue(impl_->queue);
  for (guint id : impl_->signal_sources) g_source_remove(id);
  impl_->windows.clear();
  if (impl_->gapp) g_object_unref(impl_->gapp);
}

bool GtkApp::on_main_thread() const { return impl_->on_main(); }
void GtkApp::post_main(std::function<void()> fn) { impl_->post_main(std::move(fn)); }
mivona::Runtime& GtkApp::runtime() { return impl_->runtime; }

Window* GtkApp::window(std::string_view label) {
  // The window list is fixed once start-up made it.
  return impl_->by_label(label);
}

void GtkApp::emit_all(std::string_view event, const Json& payload) {
  for (auto& w : impl_->windows) w->emit(event, payload);
}

Paths GtkApp::paths() const { return impl_->paths; }

std::vector<Monitor> GtkApp::monitors() const {
  auto impl = impl_;
  auto read = [] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    int n = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    GdkRectangle origin{0, 0, 0, 0};
    if (primary) gdk_monitor_get_geometry(primary, &origin);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g, wa;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      const char* model = gdk_monitor_get_model(m);
      out.push_back(Monitor{model ? model : fmt::format("monitor {}", i),
                            Rect{double(g.x - origin.x), double(g.y - origin.y), double(g.width), double(g.height)},
                            Rect{double(wa.x - origin.x), double(wa.y - origin.y), double(wa.width), double(wa.height)},
                            double(gdk_monitor_get_scale_factor(m)), m == primary});
    }
    return out;
  };
  auto post = [impl](std::function<void()> fn) { impl->post_main(std::move(fn)); };
  return hop_to_main(impl->on_main(), post, read).value_or({});
}

void GtkApp::exit(int status) {
  auto impl = impl_;
  if (impl->on_main()) {
    impl->request_exit(status);
  } else {
    impl->post_main([impl, status] { impl->request_exit(status); });
  }
}

void GtkApp::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void GtkApp::set_window_event_handler(std::function<void(Window&, WindowEvent)> handler) {
  impl_->window_handler = std::move(handler);
}

const AppConfig& GtkApp::config() const { return impl_->config; }

GtkWindow* GtkApp::native_window(std::string_view label) const {
  GtkWin* w = impl_->by_label(label);
  if (!w || w->config().offscreen || !w->top()) return nullptr;
  return GTK_WINDOW(w->top());
}

int GtkApp::run(std::function<void(RunEvent)> on_event) {
  Impl& impl = *impl_;
  impl.on_event = std::move(on_event);
  g_set_application_name(impl.config.product_name.c_str());

  auto make = [&](GApplicationFlags flags) {
    impl.gapp = gtk_application_new(impl.config.identifier.c_str(), flags);
    g_signal_connect(impl.gapp, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                       g_application_hold(app);  // hidden windows must not end the program
                       static_cast<Impl*>(data)->startup();
                     }),
                     &impl);
    g_signal_connect(impl.gapp, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Impl*>(data)->activate(); }), &impl);
  };
  make(impl.options.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl.gapp), nullptr, &error)) {
    logger()->warn("couldn't register as the only instance, running without: {}", error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(impl.gapp);
    make(G_APPLICATION_NON_UNIQUE);
  } else if (g_application_get_is_remote(G_APPLICATION(impl.gapp))) {
    logger()->info("{} is already running; showing its window", impl.config.product_name);
    g_application_activate(G_APPLICATION(impl.gapp));
    close_queue(impl.queue);
    return 0;
  }

  // Logout, restart and shutdown (and an interrupt in a terminal) end the program through
  // the exit event like any other exit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    impl.signal_sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        &impl));
  }

  int status = g_application_run(G_APPLICATION(impl.gapp), 0, nullptr);
  close_queue(impl.queue);
  if (impl.exiting) status = impl.exit_status;
  impl.on_event = nullptr;
  return status;
}

void GtkApp::evaluate(std::string_view label, const std::string& script, std::function<void(std::string)> done) {
  GtkWin* win = impl_->by_label(label);
  if (!win) {
    done("error: no window " + std::string(label));
    return;
  }
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      win->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* cb = static_cast<std::function<void(std::string)>*>(data);
        GError* e = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &e);
        std::string out;
        if (!value) {
          out = std::string("error: ") + (e ? e->message : "unknown");
          if (e) g_error_free(e);
        } else {
          gchar* j = jsc_value_to_json(value, 0);
          out = j ? j : "undefined";
          g_free(j);
          g_object_unref(value);
        }
        (*cb)(out);
        delete cb;
      },
      cb);
}

}  // namespace platform::gtk
