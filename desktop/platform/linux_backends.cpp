/*
 * Builds the Linux back ends and puts them into the application's facility record, keyed by
 * interface type. The accessibility and window back ends share one ScreenSpaceCache, and the
 * autostart, store and tray back ends get their folders from the application's paths. Two ways
 * lead from a window label to its GTK window: the dialogs ask the GtkApp, and the shell searches
 * the toplevel windows by title.
 */
#include "platform/linux_backends.hpp"

#include <gtk/gtk.h>

#include <map>

#include "platform/accessibility/linux/atspi_accessibility.hpp"
#include "platform/app/linux/gtk_app.hpp"
#include "platform/autostart/linux/xdg_autostart.hpp"
#include "platform/clipboard/linux/gtk_clipboard.hpp"
#include "platform/dialogs/linux/gtk_dialogs.hpp"
#include "platform/display/screen_space.hpp"
#include "platform/input_sources/linux/ibus_input_sources.hpp"
#include "platform/keyboard/linux/xtest_keyboard.hpp"
#include "platform/keyring/linux/secret_service_keyring.hpp"
#include "platform/launcher/linux/gio_launcher.hpp"
#include "platform/microphone/linux/pulse_microphone.hpp"
#include "platform/permissions/linux/desktop_permissions.hpp"
#include "platform/shell/linux/gtk_shell.hpp"
#include "platform/shortcuts/linux/gsettings_bindings.hpp"
#include "platform/shortcuts/linux/x11_shortcuts.hpp"
#include "platform/sound/linux/pulse_sound.hpp"
#include "platform/store/file_store.hpp"
#include "platform/tray/linux/indicator_tray.hpp"
#include "platform/windows/linux/x11_windows.hpp"

namespace platform {
namespace {

// The GtkWindow of a declared window, found by its title (each window's title is its own).
std::function<GtkWindow*(std::string_view)> native_windows(const AppConfig& config) {
  // The transparent comparator lets a string_view label be looked up without building a string. If
  // a label is declared twice, the later title wins.
  std::map<std::string, std::string, std::less<>> titles;
  for (const auto& w : config.windows) titles[w.label] = w.title;
  // The titles are captured by value because the function is handed to a back end and may run
  // after config is gone.
  return [titles](std::string_view label) -> GtkWindow* {
    auto it = titles.find(label);
    if (it == titles.end()) return nullptr;
    GtkWindow* found = nullptr;
    // The list is the caller's to free, but the windows in it are not: g_list_free below releases
    // the list alone.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(w);
      // The title must equal the declared one exactly, so a window whose title was changed at run
      // time is no longer found. Offscreen windows are passed over even when their title matches.
      if (title && it->second == title && !GTK_IS_OFFSCREEN_WINDOW(w)) found = w;
    }
    g_list_free(all);
    return found;
  };
}

}  // namespace

void install_linux_backends(App& app, const AppConfig& config) {
  Facilities& f = app.facilities();
  // An empty runtime_dir is allowed for: the tray images then go to a tray folder under data_dir
  // instead of a folder named after the identifier.
  const Paths paths = app.paths();
  auto space = std::make_shared<ScreenSpaceCache>(app);
  // Holds a share of the cache, so the cache lives on in the back ends after this function
  // returns.
  auto current_space = [space] { return space->get(); };

  f.install<accessibility::Accessibility>(std::make_shared<accessibility::atspi::AtspiAccessibility>(current_space));
  f.install<autostart::Autostart>(
      std::make_shared<autostart::xdg::XdgAutostart>(paths.config_dir, autostart::xdg::own_program()));
  f.install<clipboard::Clipboard>(std::make_shared<clipboard::gtk::SelectionClipboard>(app));
  // Dialogs sit over the calling window when the program's own GTK application has it.
  auto* gtk_app = dynamic_cast<gtk::GtkApp*>(&app);
  f.install<dialogs::Dialogs>(std::make_shared<dialogs::gtk::GtkDialogs>(
      [gtk_app](std::string_view label) { return gtk_app ? gtk_app->native_window(label) : nullptr; }));
  f.install<input_sources::InputSources>(std::make_shared<input_sources::ibus::IbusInputSources>());
  f.install<keyboard::Keyboard>(std::make_shared<keyboard::x11::XTestKeyboard>());
  f.install<keyring::Keyring>(std::make_shared<keyring::secret_service::SecretServiceKeyring>());
  f.install<launcher::Launcher>(std::make_shared<launcher::gio::GioLauncher>());
  f.install<microphone::Host>(microphone::pulse::host());
  f.install<permissions::SystemPermissions>(std::make_shared<permissions::atspi::DesktopPermissions>());
  f.install<shell::Shell>(std::make_shared<shell::gtk::GtkShell>(native_windows(config), config.version));
  f.install<shortcuts::GlobalShortcuts>(std::make_shared<shortcuts::x11::X11Shortcuts>());
  f.install<shortcuts::DesktopBindings>(std::make_shared<shortcuts::gsettings::GSettingsBindings>());
  f.install<sound::Player>(sound::pulse::player());
  f.install<store::Stores>(std::make_shared<store::JsonFileStores>(paths.data_dir));
  // The tray images are files the indicator reads: private, per session.
  f.install<tray::Tray>(std::make_shared<tray::indicator::IndicatorTray>(
      paths.runtime_dir.empty() ? paths.data_dir / "tray" : paths.runtime_dir / config.identifier));
  f.install<windows::Windows>(std::make_shared<windows::x11::X11Windows>(current_space));
}

}  // namespace platform
