#include "platform/shell/linux/gtk_shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shell::gtk {
namespace {

// An accelerator text ("CmdOrCtrl+Q") as a GTK key and modifier mask.
bool gtk_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  auto hk = platform::shortcuts::parse(text);
  if (!hk) return false;
  std::string name(platform::shortcuts::key_name(hk->code));
  std::string gtk;
  if (hk->mods & platform::shortcuts::kControl) gtk += "<Control>";
  if (hk->mods & platform::shortcuts::kAlt) gtk += "<Alt>";
  if (hk->mods & platform::shortcuts::kShift) gtk += "<Shift>";
  if (hk->mods & platform::shortcuts::kSuper) gtk += "<Super>";
  if (name.rfind("Key", 0) == 0) name = std::string(1, static_cast<char>(name[3] - 'A' + 'a'));
  else if (name.rfind("Digit", 0) == 0) name = name.substr(5);
  else if (name == "Comma") name = "comma";
  else return false;
  gtk += name;
  gtk_accelerator_parse(gtk.c_str(), key, mods);
  return *key != 0;
}

struct Closure {
  std::function<void()> fn;
};

// The title and keys a standard item has when the menu gives none.
struct Standard {
  const char* title;
  const char* accelerator;
};

Standard standard(Role role) {
  switch (role) {
    case Role::about: return {"About", ""};
    case Role::hide: return {"Hide", ""};
    case Role::undo: return {"Undo", "CmdOrCtrl+Z"};
    case Role::redo: return {"Redo", "CmdOrCtrl+Shift+Z"};
    case Role::cut: return {"Cut", "CmdOrCtrl+X"};
    case Role::copy: return {"Copy", "CmdOrCtrl+C"};
    case Role::paste: return {"Paste", "CmdOrCtrl+V"};
    case Role::select_all: return {"Select All", "CmdOrCtrl+A"};
    case Role::minimize: return {"Minimize", "CmdOrCtrl+M"};
    case Role::close_window: return {"Close Window", "CmdOrCtrl+W"};
    default: return {"", ""};
  }
}

// The editing command a role runs on the window's page, or null.
const char* editing_command(Role role) {
  switch (role) {
    case Role::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case Role::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case Role::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case Role::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case Role::paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case Role::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

void run_closure(GtkWidget*, gpointer data) { static_cast<Closure*>(data)->fn(); }
void free_closure(gpointer data, GClosure*) { delete static_cast<Closure*>(data); }

}  // namespace

// The desktop session's manager (GNOME's, and those speaking its D-Bus interface): the program
// registers as a client so that logout, restart and shutdown end it through its exit path
// instead of the display going away under it.
class SessionClient {
 public:
  explicit SessionClient(std::function<void()> on_end) : on_end_(std::move(on_end)) {
    // Getting the bus is never cancelled: GLib would keep the cancellation as the shared
    // session bus's lasting failure. The callback checks that this client still lives.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &SessionClient::on_bus, new std::weak_ptr<SessionClient*>(self_));
  }
  ~SessionClient() {
    // A pending call ends with a cancellation and never touches this object again.
    self_.reset();
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (bus_) {
      if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_object_unref(bus_);
    }
  }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<SessionClient*>> weak(static_cast<std::weak_ptr<SessionClient*>*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    auto alive = weak->lock();
    if (!bus || !alive) {
      if (bus) g_object_unref(bus);
      return;
    }
    SessionClient* c = *alive;
    c->bus_ = bus;
    const char* startup = g_getenv("DESKTOP_AUTOSTART_ID");
    std::string startup_id = startup ? startup : "";
    g_unsetenv("DESKTOP_AUTOSTART_ID");  // not for programs started from here
    // Subscribed before registering: the manager can end the session as soon as it has
    // answered, and a signal sent before the subscription reached the bus would be lost. The
    // client's path is known only from the answer, so on_signal checks it.
    c->subscription_ = g_dbus_connection_signal_subscribe(
        c->bus_, "org.gnome.SessionManager", "org.gnome.SessionManager.ClientPrivate", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &SessionClient::on_signal, c, nullptr);
    g_dbus_connection_call(c->bus_, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                           "org.gnome.SessionManager", "RegisterClient",
                           g_variant_new("(ss)", "io.mivona.desktop", startup_id.c_str()), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, c->cancel_, &SessionClient::on_registered, c);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (!reply) return;  // no session manager (or cancelled): SIGTERM is the session's end
    auto* c = static_cast<SessionClient*>(self);
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    c->path_ = path;
    g_variant_unref(reply);
  }

  void respond() {
    g_dbus_connection_call(bus_, "org.gnome.SessionManager", path_.c_str(),
                           "org.gnome.SessionManager.ClientPrivate", "EndSessionResponse",
                           g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GVariant*,
                        gpointer self) {
    auto* c = static_cast<SessionClient*>(self);
    if (c->path_.empty() || !path || c->path_ != path) return;  // another client's, or not registered
    std::string signal = name;
    if (signal == "QueryEndSession") {
      c->respond();  // nothing to save first: the exit path stops recordings
    } else if (signal == "EndSession") {
      c->respond();
      g_dbus_connection_flush_sync(c->bus_, nullptr, nullptr);
      if (c->on_end_) c->on_end_();
    } else if (signal == "Stop") {
      if (c->on_end_) c->on_end_();
    }
  }

  std::function<void()> on_end_;
  std::shared_ptr<SessionClient*> self_ = std::make_shared<SessionClient*>(this);
  GCancellable* cancel_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;
  std::string path_;
  guint subscription_ = 0;
};

struct GtkShell::Impl {
  std::function<GtkWindow*(std::string_view)> native_window;
  Presence presence = Presence::regular;
  std::optional<gboolean> system_dark;  // the desktop's own preference, kept for "system"
  std::string version;  // shown in the About dialog
  GtkAccelGroup* accels = nullptr;
  GtkWindow* accel_window = nullptr;
  // The main window's header bar and its menu button; null until a menu is set, and again
  // once the window is gone.
  GtkWidget* header = nullptr;
  GtkWidget* menu_button = nullptr;

  void forget_header() {
    if (header) g_object_remove_weak_pointer(G_OBJECT(header), reinterpret_cast<gpointer*>(&header));
    if (menu_button) g_object_remove_weak_pointer(G_OBJECT(menu_button), reinterpret_cast<gpointer*>(&menu_button));
    header = menu_button = nullptr;
  }
  std::function<void()> session_end;
  std::vector<guint> signal_sources;
  std::unique_ptr<SessionClient> session_client;

  static gboolean on_signal(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->session_end) impl->session_end();
    return G_SOURCE_CONTINUE;
  }
};

GtkShell::GtkShell(std::function<GtkWindow*(std::string_view)> native_window, std::string version)
    : impl_(std::make_unique<Impl>()) {
  impl_->native_window = std::move(native_window);
  impl_->version = std::move(version);
}

GtkShell::~GtkShell() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
  impl_->forget_header();
  if (impl_->accels) {
    if (impl_->accel_window) {
      g_object_remove_weak_pointer(G_OBJECT(impl_->accel_window), reinterpret_cast<gpointer*>(&impl_->accel_window));
      gtk_window_remove_accel_group(impl_->accel_window, impl_->accels);
    }
    g_object_unref(impl_->accels);
  }
}

void GtkShell::set_presence(Presence presence) {
  impl_->presence = presence;
  if (GtkWindow* w = impl_->native_window("main"))
    gtk_window_set_skip_taskbar_hint(w, presence == Presence::accessory);
}

Presence GtkShell::presence() const { return impl_->presence; }

void GtkShell::set_theme(std::string_view, Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  if (!impl_->system_dark) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    impl_->system_dark = dark;
  }
  gboolean want = theme == Theme::dark ? TRUE : theme == Theme::light ? FALSE : *impl_->system_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", want, nullptr);
}

void GtkShell::unminimize(std::string_view window) {
  if (GtkWindow* w = impl_->native_window(window)) gtk_window_deiconify(w);
}

mivona::Status GtkShell::set_menu(const std::vector<Submenu>& menu, std::function<void(const std::string&)> on_item) {
  GtkWindow* main = impl_->native_window("main");
  if (!main) return mivona::Error("there is no main window to carry the menu");
  if (impl_->accels) {
    if (impl_->accel_window) {
      g_object_remove_weak_pointer(G_OBJECT(impl_->accel_window), reinterpret_cast<gpointer*>(&impl_->accel_window));
      gtk_window_remove_accel_group(impl_->accel_window, impl_->accels);
    }
    g_object_unref(impl_->accels);
  }
  impl_->accels = gtk_accel_group_new();
  impl_->accel_window = main;
  // The window may be destroyed before the shell (at exit): the pointer then turns null.
  g_object_add_weak_pointer(G_OBJECT(main), reinterpret_cast<gpointer*>(&impl_->accel_window));
  auto connect = [&](guint key, GdkModifierType mods, std::function<void()> fn) {
    GClosure* c = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                                   static_cast<Closure*>(data)->fn();
                                   return TRUE;
                                 }),
                                 new Closure{std::move(fn)}, free_closure);
    gtk_accel_group_connect(impl_->accels, key, mods, GTK_ACCEL_VISIBLE, c);
  };

  // The desktop shows no global menu bar: the menu is the main window's primary menu, behind
  // the menu button of its header bar, as in GNOME's own programs. The submenus follow one
  // another, parted by separators.
  Impl* impl = impl_.get();
  auto window_of = [impl] { return impl->native_window("main"); };
  GtkWidget* popup = gtk_menu_new();
  gtk_widget_set_name(popup, "primary-menu");
  gtk_widget_set_halign(popup, GTK_ALIGN_END);  // opens under the button towards the window
  bool any = false, separator_due = false;  // separators only between items: none doubled, first or last
  auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(on_item));
  for (const auto& sub : menu) {
    separator_due = any;
    for (const auto& item : sub.items) {
      if (item.role == Role::separator) {
        separator_due = any;
        continue;
      }
      // Hiding the other programs and showing them again are the window manager's business.
      if (item.role == Role::hide_others || item.role == Role::show_all) continue;
      Standard std_item = standard(item.role);
      std::function<void()> act;
      std::string title = item.text.empty() ? std_item.title : item.text;
      std::string accelerator = item.accelerator.empty() ? std_item.accelerator : item.accelerator;
      bool bind = true;  // the menu's keys work with the menu closed
      switch (item.role) {
        case Role::item:
          act = [shared, id = item.id] { (*shared)(id); };
          break;
        case Role::about:
          act = [impl, window_of, name = sub.title] {
            gtk_show_about_dialog(window_of(), "program-name", name.c_str(), "version",
                                  impl->version.empty() ? static_cast<const char*>(nullptr) : impl->version.c_str(),
                                  static_cast<const char*>(nullptr));
          };
          break;
        case Role::hide:
        case Role::close_window:
          // The program's one window: hiding it is what closing it does, through the same
          // close request as the window's own button.
          act = [window_of] {
            if (GtkWindow* w = window_of()) gtk_window_close(w);
          };
          break;
        case Role::minimize:
          act = [window_of] {
            if (GtkWindow* w = window_of()) gtk_window_iconify(w);
          };
          break;
        default:
          if (const char* command = editing_command(item.role)) {
            act = [window_of, command] {
              GtkWindow* w = window_of();
              GtkWidget* page = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
              if (page && WEBKIT_IS_WEB_VIEW(page)) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(page), command);
            };
            bind = false;  // the page's own keys: shown, never taken from it
          }
          break;
      }
      if (!act) continue;
      if (separator_due) gtk_menu_shell_append(GTK_MENU_SHELL(popup), gtk_separator_menu_item_new());
      separator_due = false;
      any = true;
      GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      guint key = 0;
      GdkModifierType mods{};
      if (!accelerator.empty() && gtk_accelerator(accelerator, &key, &mods)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))), key, mods);
        if (bind && item.enabled) connect(key, mods, act);
      }
      g_signal_connect_data(entry, "activate", G_CALLBACK(run_closure), new Closure{std::move(act)}, free_closure,
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
    }
  }
  gtk_widget_show_all(popup);

  if (!impl_->header || gtk_window_get_titlebar(main) != impl_->header) {
    impl_->forget_header();
    // Before the window is first shown: GTK sizes it by its content, so the page keeps the
    // size it was designed for and the header bar comes on top of it.
    GtkWidget* header = gtk_header_bar_new();
    const char* title = gtk_window_get_title(main);
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), title ? title : "");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Main Menu");
    atk_object_set_name(gtk_widget_get_accessible(button), "Main Menu");
    gtk_widget_set_focus_on_click(button, FALSE);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_widget_show_all(header);
    // GTK takes a title bar only on a window not yet realised; one already on screen is
    // taken down for it and put back, as GTK itself would do (with a warning).
    bool was_mapped = gtk_widget_get_mapped(GTK_WIDGET(main));
    if (gtk_widget_get_realized(GTK_WIDGET(main))) gtk_widget_unrealize(GTK_WIDGET(main));
    gtk_window_set_titlebar(main, header);
    if (was_mapped) gtk_widget_map(GTK_WIDGET(main));
    impl_->header = header;
    impl_->menu_button = button;
    g_object_add_weak_pointer(G_OBJECT(header), reinterpret_cast<gpointer*>(&impl_->header));
    g_object_add_weak_pointer(G_OBJECT(button), reinterpret_cast<gpointer*>(&impl_->menu_button));
  }
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(impl_->menu_button), popup);
  // F10 opens the menu, as it opens a GNOME program's primary menu; from the keyboard the
  // first item is selected.
  connect(GDK_KEY_F10, GdkModifierType(0), [impl] {
    if (impl->menu_button) g_signal_emit_by_name(impl->menu_button, "clicked");
  });
  gtk_window_add_accel_group(main, impl_->accels);
  return mivona::ok();
}

void GtkShell::on_session_end(std::function<void()> handler) {
  impl_->session_end = std::move(handler);
  if (!impl_->signal_sources.empty()) return;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) impl_->signal_sources.push_back(g_unix_signal_add(sig, &Impl::on_signal, impl_.get()));
  Impl* impl = impl_.get();
  impl_->session_client = std::make_unique<SessionClient>([impl] {
    if (impl->session_end) impl->session_end();
  });
}

}  // namespace platform::shell::gtk
