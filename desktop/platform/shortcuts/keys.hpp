// The facility's key table: every key an accelerator can name, with its W3C code name and the
// X keysym name the desktop uses for it. Shared by the parser and the X11 back end.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::shortcuts {

struct KeyInfo {
  std::string_view w3c;     // "KeyA"
  std::string_view keysym;  // "a" (X keysym name, as in GTK accelerators)
};

// The table; a key's code is its index + 1.
std::span<const KeyInfo> key_table();

}  // namespace platform::shortcuts
