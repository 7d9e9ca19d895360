// Synthetic keyboard input into whichever application has the keyboard focus.
//
// Two kinds of instance come from the facility: a key synthesizer that presses named keys (the
// paste shortcut, Return), and a text source that types Unicode text whatever the user's
// keyboard layout is. Both act as if the user's own modifier keys were up, so a held Alt or
// Shift never turns typed text into shortcuts.
//
// The application's facility record holds one keyboard: the XTest back end in linux/ or a
// test's recording fake in fake/. Instances may be made and used on any thread; one instance
// is used by one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace platform::keyboard {

enum class Key {
  control,  // the modifier of the paste shortcut (Control-V)
  v,
  enter,  // Return
  shift,  // pressed and released alone, it nudges an input method into noticing the field
};

std::string_view key_name(Key key);

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  virtual mivona::Status press(Key key) = 0;
  virtual mivona::Status release(Key key) = 0;
  virtual mivona::Status click(Key key) = 0;  // press and release
};

class TextSource {
 public:
  virtual ~TextSource() = default;
  // Types the text (UTF-8) character by character. On failure the characters already typed
  // stay typed.
  virtual mivona::Status type(std::string_view text) = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual mivona::Result<std::unique_ptr<KeySynthesizer>> synthesizer() = 0;
  virtual mivona::Result<std::unique_ptr<TextSource>> text_source() = 0;
  // Blocks until keys sent now would reach the focused application; fails when they still
  // wouldn't after a long while. (Under X11, while the user holds the key of one of our global
  // shortcuts, the server hands every key to us.) On the main thread, which has to receive the
  // key's release, it returns at once. Text sources wait by themselves before each text.
  virtual mivona::Status wait_until_keys_reach_focus() { return mivona::ok(); }
};

}  // namespace platform::keyboard
