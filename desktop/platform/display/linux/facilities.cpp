/*
 * Builds the Linux clipboard, keyboard, accessibility and window-list back ends and installs each
 * one. The last two share one cached coordinate conversion.
 */
#include "platform/display/linux/facilities.hpp"

#include "platform/accessibility/linux/atspi_accessibility.hpp"
#include "platform/clipboard/linux/gtk_clipboard.hpp"
#include "platform/display/screen_space.hpp"
#include "platform/keyboard/linux/xtest_keyboard.hpp"
#include "platform/windows/linux/x11_windows.hpp"

namespace platform {

void install_desktop_facilities(App& app) {
  auto space = std::make_shared<ScreenSpaceCache>(app);
  // The lambda owns a reference to the cache, so it lives as long as either back end keeps its
  // copy.
  auto current_space = [space] { return space->get(); };
  install_clipboard(std::make_shared<gtk::SelectionClipboard>(app));
  install_keyboard(std::make_shared<x11::XTestKeyboard>());
  install_accessibility(std::make_shared<atspi::AtspiAccessibility>(current_space));
  install_windows(std::make_shared<x11::X11Windows>(current_space));
}

}  // namespace platform
