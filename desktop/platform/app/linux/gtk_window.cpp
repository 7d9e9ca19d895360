#include "platform/app/linux/gtk_app_private.hpp"

namespace platform::gtk {

namespace {

// What a window declared transparent shows around its page's content where nothing shows
// through: the dark of the pills those pages draw, so the window reads as one dark bar.
constexpr GdkRGBA kOpaqueBackground{18 / 255.0, 17 / 255.0, 19 / 255.0, 1};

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

// The web view handles the drag signals itself and a handled motion or drop ends their
// emission, so a handler connected after its own may never run: emission hooks, which run
// before any handler, look at the drags of this window's view instead, and change nothing.
gboolean on_drag_signal(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (n < 2 || g_value_get_object(&values[0]) != win->view()) return TRUE;
  auto* context = GDK_DRAG_CONTEXT(g_value_get_object(&values[1]));
  const std::string_view name = g_signal_name(hint->signal_id);
  if (name == "drag-motion" && n >= 5) win->drag_motion(context, g_value_get_uint(&values[4]));
  else if (name == "drag-leave") win->drag_leave();
  else if (name == "drag-drop" && n >= 5) win->drag_drop(context, g_value_get_uint(&values[4]));
  else if (name == "drag-data-received" && n >= 5)
    win->drag_data(context, static_cast<GtkSelectionData*>(g_value_get_boxed(&values[4])));
  return TRUE;
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

}  // namespace

void GtkWin::drag_motion(GdkDragContext* context, guint) {
  if (context != drag_) {
    drag_ = context;
    drag_told_ = false;
    drag_paths_.reset();
    drop_waiting_ = false;
  }
  if (drag_told_ || !offers_files(context)) return;
  drag_told_ = true;
  emit("drag-enter", Json::object());
}

void GtkWin::drag_leave() {
  // GTK reports a leave before every drop too; the drop itself comes after it.
  if (!drag_told_) return;
  drag_told_ = false;
  emit("drag-leave", Json(nullptr));
}

void GtkWin::drag_drop(GdkDragContext* context, guint time) {
  if (context != drag_ || !offers_files(context)) return;
  if (drag_paths_) {
    emit("drag-drop", Json{{"paths", *drag_paths_}});
    drag_paths_.reset();
    drag_ = nullptr;
    return;
  }
  // The web view asks for the data as the drag enters; when it hasn't come yet, ask now.
  drop_waiting_ = true;
  gtk_drag_get_data(GTK_WIDGET(view_), context, uri_list_atom(), time);
}

void GtkWin::drag_data(GdkDragContext* context, GtkSelectionData* selection) {
  if (context != drag_ || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  std::vector<std::string> paths;
  if (bytes && length > 0)
    paths = protocol::dropped_paths(std::string_view(reinterpret_cast<const char*>(bytes), size_t(length)));
  if (!drop_waiting_) {
    drag_paths_ = std::move(paths);
    return;
  }
  drop_waiting_ = false;
  drag_ = nullptr;
  emit("drag-drop", Json{{"paths", paths}});
}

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
  if (cfg_.drag_drop && !cfg_.offscreen) {
    for (const char* name : {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"}) {
      guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
      drag_hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, on_drag_signal, this, nullptr));
    }
  }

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
      // See-through only where a compositor blends the window over what lies beneath it.
      // Without one (a plain X server, some window managers) the transparent pixels keep
      // whatever was on screen before, so the page draws on an opaque background instead.
      GdkScreen* screen = gtk_widget_get_screen(top_);
      GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
      if (rgba) {
        gtk_widget_set_visual(top_, rgba);
        gtk_widget_set_app_paintable(top_, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
      } else {
        webkit_web_view_set_background_color(view_, &kOpaqueBackground);
        // The window itself too: it shows before the page's first frame is drawn.
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: rgb(18, 17, 19); }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(top_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
      }
    }
    if (app_.gapp) gtk_window_set_application(gw, app_.gapp);
    gtk_container_add(GTK_CONTAINER(top_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(top_, "delete-event", G_CALLBACK(on_delete), this);
    if (cfg_.visible) gtk_widget_show(top_);
  }
}

void GtkWin::load() {
  if (loaded_ || !view_) return;
  loaded_ = true;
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
    if (!cfg_.resizable && !cfg_.offscreen) {
      // GTK gives a window the user can't resize its content's natural width, and a web view's
      // never falls below the width its page was last laid out at: such a window would only
      // ever grow. Its size is held by the window manager's hints instead (smallest = largest),
      // which still keeps the user from resizing it.
      GtkWindow* gw = GTK_WINDOW(top_);
      gtk_window_set_resizable(gw, TRUE);
      GdkGeometry fixed{};
      fixed.min_width = fixed.max_width = w;
      fixed.min_height = fixed.max_height = h;
      gtk_window_set_geometry_hints(gw, nullptr, &fixed, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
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

}  // namespace platform::gtk
