// The record of the desktop facilities the core may use, each registered under its interface
// type and found by it. One list fills it: the Linux back ends (platform/linux_backends.hpp)
// in the program, the fakes (platform/fakes.hpp) in tests. A facility that is not installed
// is found as null, and the core skips what it would have done with it.
//
// The facilities: accessibility::Accessibility, autostart::Autostart, clipboard::Clipboard,
// dialogs::Dialogs, input_sources::InputSources, keyboard::Keyboard, keyring::Keyring,
// launcher::Launcher, microphone::Host, permissions::SystemPermissions, shell::Shell, shortcuts::GlobalShortcuts,
// shortcuts::DesktopBindings, sound::Player, store::Stores, tray::Tray, windows::Windows.
//
// Installed on the main thread before the set-up runs; found from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

class Facilities {
 public:
  // Registers the facility under its interface type F, replacing the one there (null removes it).
  template <class F>
  void install(std::shared_ptr<F> facility) {
    std::lock_guard lock(mutex_);
    if (facility) facilities_[std::type_index(typeid(F))] = std::move(facility);
    else facilities_.erase(std::type_index(typeid(F)));
  }
  // The facility registered under F; null when none is.
  template <class F>
  std::shared_ptr<F> find() const {
    std::lock_guard lock(mutex_);
    auto it = facilities_.find(std::type_index(typeid(F)));
    return it == facilities_.end() ? nullptr : std::static_pointer_cast<F>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> facilities_;
};

}  // namespace platform
