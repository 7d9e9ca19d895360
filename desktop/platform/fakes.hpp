// The list of fakes: every desktop facility's fake, installed in the application's facility
// record (platform/facilities.hpp) the way the program installs its Linux back ends. The
// returned fakes are the same objects, kept for a test to drive and to check.
#pragma once

#include <memory>

#include "platform/accessibility/fake/fake_accessibility.hpp"
#include "platform/app/app.hpp"
#include "platform/autostart/fake/fake_autostart.hpp"
#include "platform/clipboard/fake/fake_clipboard.hpp"
#include "platform/dialogs/fake/fake_dialogs.hpp"
#include "platform/input_sources/fake/fake_input_sources.hpp"
#include "platform/keyboard/fake/fake_keyboard.hpp"
#include "platform/keyring/fake/fake_keyring.hpp"
#include "platform/launcher/fake/fake_launcher.hpp"
#include "platform/microphone/fake/fake_microphone.hpp"
#include "platform/permissions/fake/fake_permissions.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "platform/sound/fake/fake_sound.hpp"
#include "platform/store/fake/fake_store.hpp"
#include "platform/tray/fake/fake_tray.hpp"
#include "platform/windows/fake/fake_windows.hpp"

namespace platform::fake {

struct Fakes {
  std::shared_ptr<accessibility::fake::FakeAccessibility> accessibility =
      std::make_shared<accessibility::fake::FakeAccessibility>();
  std::shared_ptr<autostart::fake::FakeAutostart> autostart = std::make_shared<autostart::fake::FakeAutostart>();
  std::shared_ptr<clipboard::fake::FakeClipboard> clipboard = std::make_shared<clipboard::fake::FakeClipboard>();
  std::shared_ptr<dialogs::fake::FakeDialogs> dialogs = std::make_shared<dialogs::fake::FakeDialogs>();
  std::shared_ptr<input_sources::fake::FakeInputSources> input_sources =
      std::make_shared<input_sources::fake::FakeInputSources>();
  std::shared_ptr<keyboard::fake::FakeKeyboard> keyboard = std::make_shared<keyboard::fake::FakeKeyboard>();
  std::shared_ptr<keyring::fake::FakeKeyring> keyring = std::make_shared<keyring::fake::FakeKeyring>();
  std::shared_ptr<launcher::fake::FakeLauncher> launcher = std::make_shared<launcher::fake::FakeLauncher>();
  std::shared_ptr<microphone::fake::FakeHost> microphone = std::make_shared<microphone::fake::FakeHost>();
  std::shared_ptr<permissions::fake::FakePermissions> permissions =
      std::make_shared<permissions::fake::FakePermissions>();
  std::shared_ptr<shell::fake::FakeShell> shell = std::make_shared<shell::fake::FakeShell>();
  std::shared_ptr<shortcuts::fake::FakeShortcuts> shortcuts = std::make_shared<shortcuts::fake::FakeShortcuts>();
  std::shared_ptr<shortcuts::fake::FakeDesktopBindings> bindings =
      std::make_shared<shortcuts::fake::FakeDesktopBindings>();
  std::shared_ptr<sound::fake::FakePlayer> sounds = std::make_shared<sound::fake::FakePlayer>();
  std::shared_ptr<store::fake::FakeStores> stores = std::make_shared<store::fake::FakeStores>();
  std::shared_ptr<tray::fake::FakeTray> tray = std::make_shared<tray::fake::FakeTray>();
  std::shared_ptr<windows::fake::FakeWindows> windows = std::make_shared<windows::fake::FakeWindows>();
};

// Installs every fake of `fakes` in the record (a fake set to null is left out: that
// facility is absent) and returns them.
Fakes install_fakes(App& app, Fakes fakes = {});

}  // namespace platform::fake
