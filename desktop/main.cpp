// mivona-desktop: the menu-bar dictation program.
#include <gtk/gtk.h>

#include <map>

#include "base/log.hpp"
#include "config/config.hpp"
#include "core/lib.hpp"
#include "platform/app/linux/gtk_app.hpp"
#include "platform/autostart/linux/xdg_autostart.hpp"
#include "platform/display/linux/facilities.hpp"
#include "platform/launcher/linux/gio_launcher.hpp"
#include "platform/microphone/linux/pulse_microphone.hpp"
#include "platform/permissions/linux/desktop_permissions.hpp"
#include "platform/shell/linux/gtk_shell.hpp"
#include "platform/shortcuts/linux/gsettings_bindings.hpp"
#include "platform/shortcuts/linux/x11_shortcuts.hpp"
#include "platform/sound/linux/pulse_sound.hpp"
#include "platform/tray/linux/indicator_tray.hpp"

namespace {

// The GtkWindow of a declared window, found by its title (each window's title is its own).
std::function<GtkWindow*(std::string_view)> native_windows(const config::Context& context) {
  std::map<std::string, std::string, std::less<>> titles;
  for (const auto& w : context.app.windows) titles[w.label] = w.title;
  return [titles](std::string_view label) -> GtkWindow* {
    auto it = titles.find(label);
    if (it == titles.end()) return nullptr;
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(w);
      if (title && it->second == title && !GTK_IS_OFFSCREEN_WINDOW(w)) found = w;
    }
    g_list_free(all);
    return found;
  };
}

}  // namespace

int main(int argc, char** argv) {
  mivona::log::init();
  // Global shortcuts and synthetic typing need X11: under Wayland the program runs on XWayland.
  gdk_set_allowed_backends("x11");
  std::vector<std::string> args(argv, argv + argc);
  return lib::run(lib::Launch{
      args,
      [] { return config::inner(); },
      [args](const config::Context& context) -> std::unique_ptr<platform::App> {
        platform::gtk::Options options;
        options.args = args;
        return std::make_unique<platform::gtk::GtkApp>(context.app, options);
      },
      [](platform::App& app, const config::Context& context) {
        lib::Backends b;
        b.plugins.shortcuts = std::make_shared<platform::shortcuts::linux_x11::X11Shortcuts>();
        b.plugins.bindings = std::make_shared<platform::shortcuts::linux_gio::GSettingsBindings>();
        b.plugins.autostart = std::make_shared<platform::autostart::linux_xdg::XdgAutostart>(
            app.paths().config_dir, platform::autostart::linux_xdg::own_program());
        b.plugins.launcher = std::make_shared<platform::launcher::linux_gio::GioLauncher>();
        b.plugins.permissions = std::make_shared<platform::permissions::linux_atspi::DesktopPermissions>();
        b.plugins.shell = std::make_shared<platform::shell::linux_gtk::GtkShell>(native_windows(context));
        b.microphone = platform::microphone::pulse::host();
        b.sounds = platform::sound::pulse::player();
        // The tray images are files the indicator reads: private, per session.
        const platform::Paths paths = app.paths();
        b.tray = std::make_shared<platform::tray::linux_gtk::IndicatorTray>(
            paths.runtime_dir.empty() ? paths.data_dir / "tray" : paths.runtime_dir / std::string(config::kIdentifier));
        // A model mirror (or a test's own server) in place of the published repository.
        if (const char* file = g_getenv("MIVONA_MODEL_SOURCE"); file && *file) {
          if (auto source = model::read_source(file)) {
            b.model_source = std::move(*source);
          } else {
            mivona::log::target("")->error("{:#}; using the published model", source.error());
          }
        }
        return b;
      },
      {},
      [](platform::App& app) { platform::install_desktop_facilities(app); },
  });
}
