#include "platform/shell/linux/gtk_shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shell::linux_gtk {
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

}  // namespace

struct GtkShell::Impl {
  std::function<GtkWindow*(std::string_view)> native_window;
  Presence presence = Presence::regular;
  std::optional<gboolean> system_dark;  // the desktop's own preference, kept for "system"
  GtkAccelGroup* accels = nullptr;
  GtkWindow* accel_window = nullptr;
  std::function<void()> session_end;
  std::vector<guint> signal_sources;

  static gboolean on_signal(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->session_end) impl->session_end();
    return G_SOURCE_CONTINUE;
  }
};

GtkShell::GtkShell(std::function<GtkWindow*(std::string_view)> native_window) : impl_(std::make_unique<Impl>()) {
  impl_->native_window = std::move(native_window);
}

GtkShell::~GtkShell() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
  if (impl_->accels) {
    if (impl_->accel_window) gtk_window_remove_accel_group(impl_->accel_window, impl_->accels);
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
  if (!main) return mivona::Error("there is no main window to carry the menu's shortcuts");
  if (impl_->accels) {
    if (impl_->accel_window) gtk_window_remove_accel_group(impl_->accel_window, impl_->accels);
    g_object_unref(impl_->accels);
  }
  impl_->accels = gtk_accel_group_new();
  impl_->accel_window = main;
  auto connect = [&](const std::string& accelerator, std::function<void()> fn) {
    guint key = 0;
    GdkModifierType mods{};
    if (!gtk_accelerator(accelerator, &key, &mods)) return;
    GClosure* c = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                                   static_cast<Closure*>(data)->fn();
                                   return TRUE;
                                 }),
                                 new Closure{std::move(fn)},
                                 [](gpointer data, GClosure*) { delete static_cast<Closure*>(data); });
    gtk_accel_group_connect(impl_->accels, key, mods, GTK_ACCEL_VISIBLE, c);
  };
  auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(on_item));
  for (const auto& sub : menu) {
    for (const auto& item : sub.items) {
      switch (item.role) {
        case Role::item:
          if (!item.accelerator.empty()) connect(item.accelerator, [shared, id = item.id] { (*shared)(id); });
          break;
        case Role::close_window:
          connect("CmdOrCtrl+W", [this] {
            if (GtkWindow* w = impl_->native_window("main")) gtk_window_close(w);
          });
          break;
        case Role::minimize:
          connect("CmdOrCtrl+M", [this] {
            if (GtkWindow* w = impl_->native_window("main")) gtk_window_iconify(w);
          });
          break;
        default:
          // Editing keys are the web view's own; about, hide and show-all have no keys here.
          break;
      }
    }
  }
  gtk_window_add_accel_group(main, impl_->accels);
  return mivona::ok();
}

void GtkShell::on_session_end(std::function<void()> handler) {
  impl_->session_end = std::move(handler);
  if (!impl_->signal_sources.empty()) return;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) impl_->signal_sources.push_back(g_unix_signal_add(sig, &Impl::on_signal, impl_.get()));
}

}  // namespace platform::shell::linux_gtk
