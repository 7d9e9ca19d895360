// The shell on a GTK desktop. Presence is the main window's task-bar hint; the theme is GTK's
// dark-theme preference (the pages follow the `appearance` event themselves); the
// application menu is the main window's primary menu (the desktop shows no global menu bar):
// a menu button in the window's header bar, opened with F10, whose items show their keys, and
// the keys (Ctrl+, Ctrl+Q, Ctrl+0, Ctrl+W, Ctrl+M) work with the menu closed; the editing
// items act on the window's page. The session ending is SIGTERM, SIGINT or SIGHUP, answered
// on the GTK main loop. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace platform::shell::gtk {

class GtkShell : public Shell {
 public:
  // native_window gives the GtkWindow of a window label, or null; version is shown in the
  // About dialog.
  explicit GtkShell(std::function<GtkWindow*(std::string_view label)> native_window, std::string version = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_presence(Presence presence) override;
  Presence presence() const override;
  void set_theme(std::string_view window, Theme theme) override;
  void unminimize(std::string_view window) override;
  mivona::Status set_menu(const std::vector<Submenu>& menu,
                          std::function<void(const std::string&)> on_item) override;
  void on_session_end(std::function<void()> handler) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell::gtk
