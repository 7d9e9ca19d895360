/*
 * Runs the application on GTK's main loop, with its pages in WebKit views. Work from other threads
 * enters a shared queue that a main-loop source empties in batches; closing the queue when the
 * loop ends releases callers still waiting for an answer. run() registers the program, whose
 * start-up signal makes the windows, and activations then become the ready and reopen events. Exit
 * requests and termination signals meet in request_exit(), which reports the exit event before it
 * quits the loop.
 */
#include "platform/app/linux/gtk_app.hpp"

#include <algorithm>

#include "platform/app/linux/gtk_app_private.hpp"

namespace platform::gtk {
namespace {

// Takes the whole batch in one swap and runs it without the lock, so an item can post again. Since
// `scheduled` is cleared in the same locked step, such a post adds a new source and runs in a
// later batch, which gives GTK a turn in between.
gboolean drain(gpointer data) {
  auto* q = static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> items;
  {
    std::lock_guard l((*q)->mutex);
    items.swap((*q)->items);
    (*q)->scheduled = false;
  }
  for (auto& fn : items) {
    // Calling an empty std::function would throw, here through GLib's C frames.
    if (fn) fn();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post(const std::shared_ptr<MainQueue>& q, std::function<void()> fn) {
  {
    std::lock_guard l(q->mutex);
    if (!q->closed) {
      q->items.push_back(std::move(fn));
      // One source serves the whole batch: three posts before the loop gets to it add one source
      // and three items.
      if (!q->scheduled) {
        q->scheduled = true;
        // The source owns its own reference to the queue, freed by the destroy callback, so the
        // queue outlives the application object if need be. The default priority puts posted work
        // ahead of GTK's redraws, which run at idle priority.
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
  // Calling this again is harmless: run() and the destructor both do, and the second call finds
  // the queue empty.
  std::deque<std::function<void()>> dropped;
  std::lock_guard l(q->mutex);
  q->closed = true;
  dropped.swap(q->items);
  // `dropped` is destroyed after the lock is released (declared before it).
}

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
  logger()->debug("making the windows");
  constexpr int kIcon = 32;
  // 32 * 32 * 4 = 4096 bytes; with any other size, an empty icon included, no default icon is set.
  // The pixbuf uses the pixels in place without copying them, so they must stay in memory as long
  // as GTK uses the icon.
  if (config.window_icon.size() == size_t{kIcon} * kIcon * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIcon, kIcon,
                                               kIcon * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme has to be known to the context before the first page loads from it.
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure so that pages get the web features reserved for secure contexts, and
  // CORS-enabled so that cross-origin requests to the scheme are possible.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The pages that run WebAssembly (the engine page) are made and start loading first, alone:
  // they take the longest to be ready, and dictation waits for them. The other windows are made
  // after, and their pages' web processes start once the first page's own has it (or its load
  // failed), so they don't compete with its start; a window shown before then (the main window
  // of a start in the foreground) loads its page at once.
  auto runs_wasm = [&](const WindowConfig& cfg) {
    // The list's entries have a leading "/" and the window's url has none: "engine.html" is looked
    // up as "/engine.html".
    return std::find(config.wasm_pages.begin(), config.wasm_pages.end(), "/" + cfg.url) != config.wasm_pages.end();
  };
  // All window objects exist before the first is created. They are held by pointer, so the raw
  // pointers kept in deferred_pages stay valid.
  for (const auto& cfg : config.windows)
    if (cfg.create) windows.push_back(std::make_unique<GtkWin>(*this, cfg));
  GtkWin* leader = nullptr;
  // The first pass creates and loads the WebAssembly pages, the second creates the rest without
  // loading them. With several WebAssembly pages, all load at once and the first becomes the
  // leader.
  for (bool wasm : {true, false}) {
    for (auto& win : windows) {
      if (runs_wasm(win->config()) != wasm) continue;
      win->create(context);
      if (!wasm) {
        deferred_pages.push_back(win.get());
      } else {
        win->load();
        leader = leader ? leader : win.get();
      }
    }
  }
  logger()->debug("windows made");
  // With no leader there is no signal to wait for, so the other pages load right away.
  if (!leader) {
    load_deferred_pages();
    return;
  }
  // Several of these signals can arrive for one load, and again on later loads;
  // load_deferred_pages() does nothing once its list is empty.
  g_signal_connect(leader->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer impl) {
                     if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
                       static_cast<Impl*>(impl)->load_deferred_pages();
                   }),
                   this);
  g_signal_connect(leader->view(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer impl) -> gboolean {
                     static_cast<Impl*>(impl)->load_deferred_pages();
                     // FALSE lets WebKit carry on with its own handling of the failed load.
                     return FALSE;
                   }),
                   this);
  // If the leader's process dies before its page is committed, the deferred pages would otherwise
  // stay unloaded.
  g_signal_connect(leader->view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer impl) -> gboolean {
                     static_cast<Impl*>(impl)->load_deferred_pages();
                     return FALSE;
                   }),
                   this);
}

void GtkApp::Impl::load_deferred_pages() {
  std::vector<GtkWin*> pages;
  // Emptied before the first load, so a signal that arrives during the loop can't load the pages
  // twice.
  pages.swap(deferred_pages);
  if (!pages.empty()) logger()->debug("loading the other pages");
  for (GtkWin* win : pages) win->load();
}

void GtkApp::Impl::activate() {
  if (!on_event) return;
  if (!ready_sent) {
    // Set before the call, so an activation from within the ready handler counts as a reopen.
    ready_sent = true;
    on_event(RunEvent::ready);
  } else {
    on_event(RunEvent::reopen);
  }
}

void GtkApp::Impl::request_exit(int status) {
  if (exiting) return;
  // Set before the exit event, so a handler that calls exit() again returns at the check above and
  // the first status stays.
  exiting = true;
  exit_status = status;
  // A program that never reported ready doesn't report exit either.
  if (on_event && ready_sent) on_event(RunEvent::exit);
  if (gapp) g_application_quit(G_APPLICATION(gapp));
}

namespace {

std::filesystem::path program_dir() {
  std::error_code ec;
  // The link names the running executable whatever the working directory or the name it was
  // started by; the working directory serves only if the link can't be read.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace

GtkApp::GtkApp(AppConfig config, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->config = std::move(config);
  impl_->options = std::move(options);
  impl_->policy.wasm_pages = impl_->config.wasm_pages;
  impl_->policy.remote_media_pages = impl_->config.remote_media_pages;

  // The option replaces the whole path: the identifier is appended only to the user's data
  // directory, not to a directory given by the caller.
  std::filesystem::path data = impl_->options.data_dir.empty()
                                   ? std::filesystem::path(g_get_user_data_dir()) / impl_->config.identifier
                                   : std::filesystem::path(impl_->options.data_dir);
  // A failure is logged and start-up goes on. The mode 0700 is also applied to a directory that
  // existed before, leaving access to the owner alone.
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) logger()->error("couldn't create the data directory {}: {}", data.string(), ec.message());
  ::chmod(data.c_str(), 0700);
  impl_->paths.data_dir = data;
  impl_->paths.resource_dir = program_dir() / "resources";
  logger()->debug("helper programs in {}", impl_->paths.resource_dir.string());
  impl_->paths.config_dir = g_get_user_config_dir();
  impl_->paths.runtime_dir = g_get_user_runtime_dir();
}

GtkApp::~GtkApp() {
  // The runtime stops first, while the windows and the queue its tasks may use still exist.
  impl_->runtime.shutdown();
  close_queue(impl_->queue);
  // The callbacks hold a plain pointer to Impl, so they must be gone before it is. They always
  // return G_SOURCE_CONTINUE, so these ids are still valid.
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
    // Some desktops, Wayland ones among them, name no primary monitor; the first one then takes
    // that part.
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    GdkRectangle origin{0, 0, 0, 0};
    if (primary) gdk_monitor_get_geometry(primary, &origin);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g, wa;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      const char* model = gdk_monitor_get_model(m);
      // Positions count from the primary monitor's corner. With the primary at x = 1920 and
      // another at 0, the primary reports 0 and the other -1920. A monitor without a model name
      // gets its index, as in "monitor 1".
      out.push_back(Monitor{model ? model : fmt::format("monitor {}", i),
                            Rect{double(g.x - origin.x), double(g.y - origin.y), double(g.width), double(g.height)},
                            Rect{double(wa.x - origin.x), double(wa.y - origin.y), double(wa.width), double(wa.height)},
                            double(gdk_monitor_get_scale_factor(m)), m == primary});
    }
    return out;
  };
  auto post = [impl](std::function<void()> fn) { impl->post_main(std::move(fn)); };
  // GDK is read on the main thread only. Once the loop has ended, the answer is an empty list.
  return hop_to_main(impl->on_main(), post, read).value_or({});
}

std::optional<Point> GtkApp::pointer() const {
  auto impl = impl_;
  auto read = []() -> std::optional<Point> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device) return std::nullopt;
    // The root window's coordinates in GDK's logical pixels, as the monitors' geometry.
    int x = 0, y = 0;
    gdk_device_get_position(device, nullptr, &x, &y);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    GdkRectangle origin{0, 0, 0, 0};
    if (primary) gdk_monitor_get_geometry(primary, &origin);
    // Uses the same origin as monitors(), so the two can be compared: a pointer at x = 2000 with
    // the primary at 1920 gives 80.
    return Point{double(x - origin.x), double(y - origin.y)};
  };
  auto post = [impl](std::function<void()> fn) { impl->post_main(std::move(fn)); };
  return hop_to_main(impl->on_main(), post, read).value_or(std::nullopt);
}

void GtkApp::exit(int status) {
  auto impl = impl_;
  // On the main thread the exit event has run by the time this returns; from elsewhere the request
  // is only queued. The posted work shares ownership of Impl.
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
  // Null for an unknown label, an offscreen window, or a window whose top-level widget doesn't
  // exist yet.
  if (!w || w->config().offscreen || !w->top()) return nullptr;
  return GTK_WINDOW(w->top());
}

int GtkApp::run(std::function<void(RunEvent)> on_event) {
  Impl& impl = *impl_;
  impl.on_event = std::move(on_event);
  g_set_application_name(impl.config.product_name.c_str());

  // The flags are fixed before registration, so falling back to a non-unique program takes a
  // second application object with the same handlers.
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
  // In the first instance, registering already emits "startup", so the windows are made here,
  // before the loop runs. After a failure it hasn't been emitted, and g_application_run()
  // registers the replacement and emits it then.
  if (!g_application_register(G_APPLICATION(impl.gapp), nullptr, &error)) {
    logger()->warn("couldn't register as the only instance, running without: {}", error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(impl.gapp);
    make(G_APPLICATION_NON_UNIQUE);
  } else if (g_application_get_is_remote(G_APPLICATION(impl.gapp))) {
    logger()->info("{} is already running; showing its window", impl.config.product_name);
    // The activation goes to the instance already running, which reports it as a reopen once it is
    // ready. This process makes no windows and reports no events.
    g_application_activate(G_APPLICATION(impl.gapp));
    close_queue(impl.queue);
    return 0;
  }

  // Logout, restart and shutdown (and an interrupt in a terminal) end the program through
  // the exit event like any other exit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls these from the main loop, not from the signal handler itself, so running the exit
    // event here is allowed. A second signal finds `exiting` set and does nothing.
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
  // g_application_run() returns 0 after a quit, so the status given to exit() is put back: exit(3)
  // makes run() return 3.
  if (impl.exiting) status = impl.exit_status;
  impl.on_event = nullptr;
  return status;
}

void GtkApp::evaluate(std::string_view label, const std::string& script, std::function<void(std::string)> done) {
  GtkWin* win = impl_->by_label(label);
  if (!win) {
    // Without a window, `done` is called before this returns; otherwise it is called later, from
    // the main loop.
    done("error: no window " + std::string(label));
    return;
  }
  // WebKit's callback carries a single pointer, so the function lives on the heap until the
  // callback has called and deleted it.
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
          // The result is JSON text: 1 + 1 arrives as 2, and a string keeps its quotes. A value
          // with no JSON form, such as a function, arrives as "undefined".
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

