// While the key of a global shortcut is held, the X server sends every key event to the program
// that grabbed it (its passive grab has turned into an active one until the key is released), so
// synthetic keys sent meanwhile would land in our own process and never reach the focused
// application. The shortcut back end counts its held keys here, and the synthetic keyboard
// waits for the count to fall to zero before it sends anything.
#pragma once

#include <chrono>

namespace platform::x11 {

// A shortcut key went down (+1) or up (-1); a count never goes below zero.
void shortcut_keys_changed(int delta);

// Waits until no shortcut key is held, at most `limit`; false when the limit passed first.
bool wait_for_shortcut_keys_up(std::chrono::milliseconds limit);

}  // namespace platform::x11
