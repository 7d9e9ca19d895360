// Synthetic keys through the X server's XTest extension.
//
// Named keys use the key code the current layout gives their key symbol. Text is typed one
// character at a time through spare key codes (codes the layout leaves empty): each character's
// key symbol is put on a spare code, the code is pressed and released, and the borrowed codes
// are emptied again once typing has paused for a moment. Keeping a borrowed code mapped a
// little while matters: X clients translate a key event with the key map they fetch when they
// process it, so a code emptied too early can reach a busy application as nothing.
//
// Modifier keys the user holds are released before the first key of an instance, so typed
// text and the paste shortcut arrive without them. They are not pressed again afterwards: a
// key pressed by XTest stays down until XTest releases it, and the user may have let go of
// theirs meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/display/linux/x_display.hpp"
#include "platform/keyboard/keyboard.hpp"

namespace platform::keyboard::x11 {

class XTestKeyboard : public Keyboard, public std::enable_shared_from_this<XTestKeyboard> {
 public:
  XTestKeyboard();  // made with std::make_shared: instances share it
  ~XTestKeyboard() override;  // empties every borrowed key code

  mivona::Result<std::unique_ptr<KeySynthesizer>> synthesizer() override;
  mivona::Result<std::unique_ptr<TextSource>> text_source() override;
  mivona::Status wait_until_keys_reach_focus() override;

  // Used by the instances.
  mivona::Status release_held_modifiers();
  mivona::Status key(Key key, bool down);
  mivona::Status type(std::string_view text);

  // The key symbol that types one character (0 for characters that type nothing).
  static unsigned long keysym_for(char32_t c);

 private:
  struct Slot {
    unsigned char code = 0;  // X key code
    unsigned long sym = 0;   // X key symbol; 0 while the code is empty
    std::chrono::steady_clock::time_point used{};
  };
  mivona::Result<Display*> ready();  // under lock_: opens, checks XTest, finds spare codes
  mivona::Status press_named(Key key, bool down);
  mivona::Result<unsigned char> code_for(Display* d, unsigned long sym);  // under lock_
  void empty_borrowed(Display* d);                          // under lock_
  void restorer();

  platform::x11::Connection conn_;
  std::mutex& lock_ = conn_.lock();
  bool checked_ = false;
  std::vector<Slot> slots_;
  std::chrono::steady_clock::time_point last_typed_{};
  bool borrowed_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread restorer_;
};

}  // namespace platform::keyboard::x11
