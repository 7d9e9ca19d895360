#include "platform/keyboard/keyboard.hpp"

#include "platform/installed.hpp"

namespace platform {
namespace {
Installed<Keyboard> g_keyboard;
}  // namespace

std::string_view key_name(Key key) {
  switch (key) {
    case Key::control: return "Control";
    case Key::v: return "V";
    case Key::enter: return "Return";
  }
  return "?";
}

std::shared_ptr<Keyboard> keyboard() { return g_keyboard.get(); }

void install_keyboard(std::shared_ptr<Keyboard> facility) { g_keyboard.set(std::move(facility)); }

}  // namespace platform
