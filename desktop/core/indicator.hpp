// The indicator: the small window beside the caret that shows a dictation's state, its live
// text and the microphone level while a dictation runs.
//
// The window and its caret-following thread are not built on this system yet: every call
// below does nothing, and LIVE stays false, so the dictation sends it no level.
//
// Threads: init on the main thread (the set-up step); show on the dictation's output thread;
// update and anchor_to_line on any thread; LIVE is read by the capture thread.
#pragma once

#include <atomic>

#include "core/dictation.hpp"
#include "platform/app/app.hpp"

namespace indicator {

using platform::App;

// True while the indicator is shown for a running dictation.
extern std::atomic<bool> LIVE;

// Starts the indicator's caret-following thread and returns.
void init(App& app);
// Called when a dictation starts.
void show(App& app);
// Follows a dictation status; idle, done and error hide the indicator.
void update(App& app, const dictation::Status& status);
// Places the indicator against the caret line (screen coordinates).
void anchor_to_line(App& app, const platform::Rect& line);

}  // namespace indicator
