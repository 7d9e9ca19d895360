/*
 * Gives keys the names used in error messages and in the fake keyboard's action log.
 */
#include "platform/keyboard/keyboard.hpp"

namespace platform::keyboard {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::control: return "Control";
    case Key::v: return "V";
    case Key::enter: return "Return";
    case Key::shift: return "Shift";
  }
  return "?";
}

}  // namespace platform::keyboard
