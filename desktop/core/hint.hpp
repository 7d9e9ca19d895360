// The hint: when the keyboard focus has rested in another program's text field for 400 ms,
// the indicator window shows the dictation shortcut beside it; it goes when the focus leaves
// text fields. Password fields and this program's own windows never get it. Programs that keep
// their accessibility tree off are asked once each to switch it on, so their fields can be seen.
//
// One watcher thread, a turn every 250 ms. A turn costs a settings read, the set-up's complete
// flag (no bus call) and a few accessibility requests, each bounded by the caret module's 0.1 s
// time-out.
//
// Threads: start on the main thread (the set-up step); the watcher on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "core/caret.hpp"
#include "platform/app/app.hpp"

namespace hint {

inline constexpr std::chrono::milliseconds kTurn{250};
// How long the focus rests in a field before the hint shows.
inline constexpr std::chrono::milliseconds kSettle{400};

// Starts the watcher thread and returns.
void start(platform::App& app);
// The program is ending (its exit event): the watcher makes no further turn. (The thread
// belongs to the application and is joined when the application goes.)
void end(platform::App& app);

namespace imp {

// What the watcher keeps between turns.
struct Watcher {
  std::set<int32_t> woken;                     // programs already asked to switch accessibility on
  std::optional<ax::Element> field;            // the focused text field seen last
  std::chrono::steady_clock::time_point seen;  // when that field was first seen
  bool shown_here = false;                     // the hint was shown for that field
  bool visible = false;                        // the watcher's hint is on screen
};

// One turn (after the sleep), at `now`.
void turn(platform::App& app, Watcher& w, std::chrono::steady_clock::time_point now);

}  // namespace imp
}  // namespace hint
