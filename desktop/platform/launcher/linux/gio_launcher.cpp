/*
 * Opens URIs with GIO's default handler and starts the desktop's settings program on a chosen
 * panel. A path is turned into a file URI and takes the same way as a link. For settings, the
 * table of known programs is walked in order and the first one that is installed and found on the
 * search path is spawned.
 */
#include "platform/launcher/linux/gio_launcher.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace platform::launcher::gio {
namespace {

// Frees error after its text is copied; a null error is accepted.
mivona::Status from_gerror(GError* error) {
  mivona::Error e(error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return e;
}

// A desktop's settings program and the panel argument for each pane. The arguments are fixed
// texts: nothing from outside reaches the command line.
struct Panel {
  const char* desktop_id;
  const char* microphone;
  const char* accessibility;
  const char* keyboard;
};
// The order is the preference: with both GNOME's and KDE's settings installed, GNOME's opens.
constexpr Panel kPanels[] = {
    {"org.gnome.Settings.desktop", "privacy", "universal-access", "keyboard"},
    {"gnome-control-center.desktop", "privacy", "universal-access", "keyboard"},
    {"systemsettings.desktop", "kcm_microphone", "kcm_access", "kcm_keyboard"},
};

}  // namespace

mivona::Status GioLauncher::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return from_gerror(error);
  return mivona::ok();
}

mivona::Status GioLauncher::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  mivona::Status s = open_uri(uri);
  g_free(uri);
  return s;
}

mivona::Status GioLauncher::open_settings(SettingsPane pane) {
  for (const Panel& p : kPanels) {
    GDesktopAppInfo* info = g_desktop_app_info_new(p.desktop_id);
    if (!info) continue;
    const char* exec = g_app_info_get_executable(G_APP_INFO(info));
    // The name belongs to info, so it is copied before info is released.
    std::string program = exec ? exec : "";
    g_object_unref(info);
    if (program.empty()) continue;
    const char* arg = pane == SettingsPane::privacy_microphone      ? p.microphone
                      : pane == SettingsPane::privacy_accessibility ? p.accessibility
                                                                    : p.keyboard;
    // With the default spawn flags the search path isn't consulted for argv[0], so the full path
    // is found here. A program that isn't there passes the turn to the next entry.
    gchar* path = g_find_program_in_path(program.c_str());
    if (!path) continue;
    const gchar* argv[] = {path, arg, nullptr};
    GError* error = nullptr;
    gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                G_SPAWN_DEFAULT, nullptr, nullptr,
                                nullptr, &error);
    g_free(path);
    // A program that was found but couldn't be spawned ends the search with its error; later
    // entries aren't tried.
    if (!ok) return from_gerror(error);
    return mivona::ok();
  }
  return mivona::Error("this desktop has no settings panel for it");
}

}  // namespace platform::launcher::gio
