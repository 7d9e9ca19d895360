/*
 * Stands in for the desktop's global shortcuts by keeping sets of hot key ids: register_key adds
 * to one set unless a refusal applies, and press and release reach the handler only for ids in it.
 * One mutex guards the state, and the handler is called outside it.
 */
#include "platform/shortcuts/fake/fake_shortcuts.hpp"

namespace platform::shortcuts::fake {

std::string describe(HotKey key) {
  std::string out;
  if (key.mods & kSuper) out += "Super+";
  if (key.mods & kControl) out += "Control+";
  if (key.mods & kAlt) out += "Alt+";
  if (key.mods & kShift) out += "Shift+";
  out += key_name(key.code);
  return out;
}

void FakeShortcuts::set_handler(Handler handler) {
  std::lock_guard l(mutex_);
  handler_ = std::move(handler);
}

mivona::Status FakeShortcuts::register_key(HotKey key) {
  std::lock_guard l(mutex_);
  // Logged before the refusal check, so refused attempts appear in the log too.
  log_.push_back("register " + describe(key));
  if (refuse_all_ || refused_.count(key.id()))
    return mivona::Error(fmt::format("{} is already taken by another program", describe(key)));
  registered_.insert(key.id());
  return mivona::ok();
}

mivona::Status FakeShortcuts::unregister_key(HotKey key) {
  std::lock_guard l(mutex_);
  log_.push_back("unregister " + describe(key));
  registered_.erase(key.id());
  return mivona::ok();
}

mivona::Status FakeShortcuts::unregister_all() {
  std::lock_guard l(mutex_);
  log_.push_back("unregister all");
  registered_.clear();
  return mivona::ok();
}

bool FakeShortcuts::is_registered(HotKey key) const {
  std::lock_guard l(mutex_);
  return registered_.count(key.id()) != 0;
}

// Affects later register_key calls; a key already registered stays so and still delivers.
void FakeShortcuts::refuse(HotKey key) {
  std::lock_guard l(mutex_);
  refused_.insert(key.id());
}

void FakeShortcuts::refuse_all(bool on) {
  std::lock_guard l(mutex_);
  refuse_all_ = on;
}

bool FakeShortcuts::deliver(HotKey key, KeyState state) {
  // The handler is copied under the lock and called after its release: mutex_ isn't recursive, so
  // a handler that registers or unregisters a key would otherwise deadlock.
  Handler h;
  {
    std::lock_guard l(mutex_);
    if (!registered_.count(key.id())) return false;
    h = handler_;
  }
  if (h) h(key, state);
  return true;
}

bool FakeShortcuts::press(HotKey key) { return deliver(key, KeyState::pressed); }
bool FakeShortcuts::release(HotKey key) { return deliver(key, KeyState::released); }

std::vector<HotKey> FakeShortcuts::registered() const {
  std::lock_guard l(mutex_);
  std::vector<HotKey> out;
  // Splits the id again: modifiers in the upper 16 bits, key code in the lower.
  for (uint32_t id : registered_) out.push_back(HotKey{id >> 16, id & 0xffff});
  return out;
}

std::vector<std::string> FakeShortcuts::log() const {
  std::lock_guard l(mutex_);
  return log_;
}

}  // namespace platform::shortcuts::fake
