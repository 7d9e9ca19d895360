// The hint: when the keyboard focus has rested in another program's text field for 400 ms,
// the indicator window shows the dictation shortcut beside it; it goes when the focus leaves
// text fields. Password fields and this program's own windows never get it. Programs that keep
// their accessibility tree off are asked once each to switch it on, so their fields can be seen.
//
// One watcher thread, which takes a turn when it is woken (`wake`: the accessibility facility
// told of a focus change, the hint's setting was saved, the set-up heard of a change, a
// dictation's status changed) and otherwise only when a turn asks for the next one: once the
// new field's 400 ms are over, and every 250 ms while a dictation runs. While the focus stays
// put it sleeps. A turn costs a settings
// read, the set-up's complete flag (no bus call) and a few accessibility requests, each bounded
// by the caret module's 0.1 s time-out.
//
// Threads: start on the main thread (the set-up step); wake on any thread; the watcher on its
// own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "core/caret.hpp"
#include "platform/app/app.hpp"

namespace hint {

// How often the watcher looks while a dictation runs.
inline constexpr std::chrono::milliseconds kTurn{250};
// How long the focus rests in a field before the hint shows.
inline constexpr std::chrono::milliseconds kSettle{400};

// How long the watcher lets a burst of wakes gather (a focus moving gives several events).
inline constexpr std::chrono::milliseconds kGather{30};

// Starts the watcher thread and returns.
void start(platform::App& app);
// The focus, the settings or the set-up may have changed: the watcher takes a turn. Returns at
// once; nothing before start.
void wake(platform::App& app);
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

// One turn, at `now`. Answers how long until the next turn when nothing wakes the watcher
// first; none: only when woken.
std::optional<std::chrono::milliseconds> turn(platform::App& app, Watcher& w, std::chrono::steady_clock::time_point now);

}  // namespace imp
}  // namespace hint
