// A shell that records presence, themes, menus and un-minimising; the test ends the session
// and activates menu items.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace platform::shell::fake {

// Setters store their value under the mutex and, except for the session-end handler, add a line to
// one ordered call log. The test reads state back as copies, and drives the stored handlers
// through activate and end_session.
class FakeShell : public Shell {
 public:
  void set_presence(Presence p) override {
    std::lock_guard l(mutex_);
    presence_ = p;
    calls_.push_back(p == Presence::regular ? "presence regular" : "presence accessory");
  }
  Presence presence() const override {
    std::lock_guard l(mutex_);
    return presence_;
  }
  void set_theme(std::string_view window, Theme t) override {
    std::lock_guard l(mutex_);
    themes_[std::string(window)] = t;
    // The log names only the window; the theme itself is read through theme().
    calls_.push_back("theme " + std::string(window));
  }
  void unminimize(std::string_view window) override {
    std::lock_guard l(mutex_);
    calls_.push_back("unminimize " + std::string(window));
  }
  mivona::Status set_menu(const std::vector<Submenu>& menu, std::function<void(const std::string&)> on_item) override {
    std::lock_guard l(mutex_);
    // Logged before the failure check, so a refused menu still counts as a call.
    calls_.push_back("menu");
    // A refusal leaves the earlier menu and its handler in place.
    if (menu_failure_) return mivona::Error(*menu_failure_);
    menu_ = menu;
    on_item_ = std::move(on_item);
    return mivona::ok();
  }
  void on_session_end(std::function<void()> handler) override {
    std::lock_guard l(mutex_);
    session_end_ = std::move(handler);
  }

  // The failure holds for every later set_menu until nullopt clears it.
  void fail_menu(std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    menu_failure_ = std::move(text);
  }
  // Activates a menu item as the user would; false when no menu is installed.
  bool activate(const std::string& id) {
    // Copied under the lock and run outside it, so the handler may call back into this shell, for
    // example to set a new menu, without deadlock.
    std::function<void(const std::string&)> f;
    {
      std::lock_guard l(mutex_);
      f = on_item_;
    }
    if (!f) return false;
    // The id goes to the handler as given: it is not looked up in the menu, nor is the item's
    // enabled state checked.
    f(id);
    return true;
  }
  bool end_session() {
    std::function<void()> f;
    {
      std::lock_guard l(mutex_);
      f = session_end_;
    }
    // False tells the test that no session-end handler is registered.
    if (!f) return false;
    f();
    return true;
  }
  std::optional<Theme> theme(const std::string& window) const {
    std::lock_guard l(mutex_);
    auto it = themes_.find(window);
    // A window whose theme was never set gives nullopt, which differs from any theme set
    // explicitly.
    if (it == themes_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Submenu> menu() const {
    std::lock_guard l(mutex_);
    return menu_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  Presence presence_ = Presence::regular;
  std::map<std::string, Theme> themes_;
  std::vector<Submenu> menu_;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> session_end_;
  std::optional<std::string> menu_failure_;
  std::vector<std::string> calls_;
};

}  // namespace platform::shell::fake
