#include "platform/keyboard/keyboard.hpp"

#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<Keyboard> g_keyboard;
}  // namespace

std::string_view key_name(Key key) {
  switch (key) {
    case Key::control: return "Control";
    case Key::v: return "V";
    case Key::enter: return "Return";
  }
  return "?";
}

std::shared_ptr<Keyboard> keyboard() {
  std::lock_guard lock(g_mutex);
  return g_keyboard;
}

void install_keyboard(std::shared_ptr<Keyboard> facility) {
  std::lock_guard lock(g_mutex);
  g_keyboard = std::move(facility);
}

}  // namespace platform
