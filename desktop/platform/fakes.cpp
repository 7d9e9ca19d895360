/*
 * Registers each fake in the application's facility record under its interface type, then hands
 * the same set back to the caller.
 */
#include "platform/fakes.hpp"

namespace platform::fake {

Fakes install_fakes(App& app, Fakes fakes) {
  Facilities& f = app.facilities();
  // The interface is named explicitly because the record is keyed by the template type: deduced
  // from the argument, the key would be the fake's own class and a lookup by interface would find
  // null.
  f.install<accessibility::Accessibility>(fakes.accessibility);
  f.install<autostart::Autostart>(fakes.autostart);
  f.install<clipboard::Clipboard>(fakes.clipboard);
  f.install<dialogs::Dialogs>(fakes.dialogs);
  f.install<input_sources::InputSources>(fakes.input_sources);
  f.install<keyboard::Keyboard>(fakes.keyboard);
  f.install<keyring::Keyring>(fakes.keyring);
  f.install<launcher::Launcher>(fakes.launcher);
  f.install<microphone::Host>(fakes.microphone);
  f.install<permissions::SystemPermissions>(fakes.permissions);
  f.install<shell::Shell>(fakes.shell);
  f.install<shortcuts::GlobalShortcuts>(fakes.shortcuts);
  f.install<shortcuts::DesktopBindings>(fakes.bindings);
  f.install<sound::Player>(fakes.sounds);
  f.install<store::Stores>(fakes.stores);
  f.install<tray::Tray>(fakes.tray);
  f.install<windows::Windows>(fakes.windows);
  return fakes;
}

}  // namespace platform::fake
