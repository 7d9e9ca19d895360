// The main window of a menu-bar program: shown on demand and hidden instead of closed, a
// task-bar entry only while it is shown, the pending section handed to its page, the
// windows' light or dark theme, the application menu, and quitting that only hides while a
// tray shows the program (where none does, the application menu's Quit ends it).
//
// Main thread, except show (any thread: the work is posted to the main thread) and
// take_section (any thread).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/app/app.hpp"
#include "platform/shell/shell.hpp"

namespace commands {
class Table;
}

namespace app_window {

using platform::App;

// Shows, un-minimises and focuses the main window, with a task-bar entry.
void show(App& app);
// Remembers the section, shows the main window and tells its page to navigate there.
void show_section(App& app, std::string section);
// Takes and clears the pending section.
std::optional<std::string> take_section();

// "auto", "light" or "dark": the theme of the main and debug windows, and event
// `appearance` to every page.
void apply_appearance(App& app, std::string_view appearance);

// Whether the program was started with the argument "--background" (the login item): the
// arguments of the ProcessArgs state when one is registered, else the process's own.
struct ProcessArgs {
  std::vector<std::string> args;  // the program path first
};
bool launched_in_background(App& app);
bool launched_in_background();
bool launched_in_background(std::span<const std::string> args);

// Installs the answer to the session ending the program: the exit path runs and the process
// ends with status 0. Only once.
void keep_menu_bar_app_on_quit(App& app);

// The application menu: "Mivona", "Edit" and "Window".
mivona::Result<std::vector<platform::shell::Submenu>> menu(App& app);
// "app_library" shows the main window, "app_settings" its settings, "app_quit" quits: hides
// while a tray shows the program, else ends it with status 0.
void on_menu_event(App& app, std::string_view id);

// Hides the main window and drops the task-bar entry; the process keeps running.
void quit(App& app);
// Hides the window; drops the task-bar entry unless the main window is still visible.
void closed(App& app, platform::Window& window);

enum class WindowEvent { close_requested, other };
// The window-event handler. Answers true when the event's default must be prevented (a close
// request: no window is ever destroyed by the user).
bool on_window_event(App& app, platform::Window& window, WindowEvent event);

void register_commands(commands::Table& table);  // open_app, open_section, take_section, open_url

}  // namespace app_window
