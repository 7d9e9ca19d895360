// What a menu-bar program needs of the desktop shell beyond windows: whether it shows in the
// task bar, the windows' light or dark theme, un-minimising, the application menu and the
// answer to the session ending. Main thread only, except where noted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace platform::shell {

// regular: the program has a task-bar entry and its application menu; accessory: menu-bar
// (tray) only.
enum class Presence { regular, accessory };
enum class Theme { system, light, dark };

enum class Role {
  item,  // one of the program's own items, reported by id
  separator,
  about, hide, hide_others, show_all,
  undo, redo, cut, copy, paste, select_all,
  minimize, close_window,
};

struct MenuItem {
  Role role = Role::item;
  std::string id;           // for Role::item
  std::string text;         // empty: the standard title of the role
  std::string accelerator;  // "CmdOrCtrl+Q"; empty: none or the role's standard one
  bool enabled = true;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void set_presence(Presence presence) = 0;
  virtual Presence presence() const = 0;
  virtual void set_theme(std::string_view window, Theme theme) = 0;
  virtual void unminimize(std::string_view window) = 0;
  // Installs the application menu; on_item receives the id of each activated Role::item.
  virtual mivona::Status set_menu(const std::vector<Submenu>& menu,
                                  std::function<void(const std::string&)> on_item) = 0;
  // The answer to the session ending the program (logout, restart, shutdown, SIGTERM); runs
  // on the main thread. Replaces an earlier one.
  virtual void on_session_end(std::function<void()> handler) = 0;
};

}  // namespace platform::shell
