// The facility's key table: every key an accelerator can name, with its W3C code name and the
// X keysym name the desktop uses for it. Shared by the parser and the Linux back ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shortcuts {

struct KeyInfo {
  std::string_view w3c;     // "KeyA"
  std::string_view keysym;  // "a" (X keysym name, as in GTK accelerators)
};

// The table; a key's code is its index + 1.
std::span<const KeyInfo> key_table();

// Parses a key binding as the GTK desktop writes it in GSettings ("<Super>space",
// "<Primary><Alt>t", "<Shift><Control>Print"); none for a binding this table can't name
// (unknown key, "disabled", empty).
std::optional<HotKey> parse_gtk_binding(std::string_view binding);

}  // namespace platform::shortcuts
