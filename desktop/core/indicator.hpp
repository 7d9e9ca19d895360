// The indicator: the small pill window ("indicator") that shows a dictation's state, its live
// text and the microphone level while a dictation runs, and the dictation shortcut when the
// hint offers it beside a text field. This module decides when the window is shown or hidden,
// on which display it stands and where, and tells the page its state; the page reports the
// pill's width back (`indicator_fit`).
//
// Placement: the window stands at the bottom centre of the work area of the display that holds
// the anchor (the caret, else the frontmost window, else the mouse pointer), 16 points above
// the work area's bottom; without any of them, or with one off every display, on the primary
// display. Work areas and anchors are logical points (the framework's monitors and pointer;
// the accessibility back end converts its device pixels at its boundary).
//
// Every operation does nothing when there is no window labelled "indicator"; window changes
// are fire-and-forget.
//
// Threads: init on the main thread (the set-up step); show on the dictation's output thread;
// update, anchor_to_line, show_hint and hide_hint on any thread; fit on the main thread (the
// command). One lock serialises every placement with the window changes that follow from it.
// LIVE is read by the capture thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/caret.hpp"
#include "core/dictation.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace indicator {

using platform::App;

// True while the indicator is shown for a running dictation; the capture thread sends the
// window its "level" only then.
extern std::atomic<bool> LIVE;

// The payload of the event "indicator": {"state": "recording" | "transcribing" | "idle" |
// "hint" | "error", "shortcut": accelerator text, "message": the error's text; each left out
// when absent}.
struct Update {
  std::string state;
  std::optional<std::string> shortcut;
  std::optional<std::string> message;
  mivona::Json to_json() const;
};

// Where the window stands, in logical points: x the horizontal centre, y the top edge.
// `placed` turns true the first time the window was put somewhere; until then a fit only
// stores the width.
struct Placement {
  double x = 0;
  double y = 0;
  double width = 440;
  bool placed = false;
};

inline constexpr double kHeight = 40;        // the window's height
inline constexpr double kBottomMargin = 16;  // between the window and the work area's bottom
inline constexpr double kMinWidth = 40;
inline constexpr double kMaxWidth = 440;

// Starts the follow thread (a turn whenever the focus may have moved; while a dictation runs,
// places the indicator again when the focused application or element changed) and returns.
void init(App& app);
// The accessibility facility told of a focus change (any thread): the follow thread takes a
// turn. Returns at once; nothing before init.
void focus_moved(App& app);
// The program is ending (its exit event): the follow thread makes no further turn. (The
// thread belongs to the application and is joined when the application goes.)
void end(App& app);
// A dictation starts: the page gets "recording", LIVE follows whether a dictation is active,
// the window is placed by the caret (else the frontmost window) and, while a dictation is
// active, shown without taking the focus.
void show(App& app);
// How long a dictation's failure to start stays on screen.
inline constexpr std::chrono::milliseconds kFailureShown{4000};

// A dictation couldn't start (any thread): the page shows the message, the window stands by
// the caret without taking the focus and hides after kFailureShown, unless a dictation, the
// hint or a later failure has taken it over by then.
void show_failure(App& app, const std::string& message);
// Follows a dictation status: idle, done and error clear LIVE, reset the page and hide the
// window; transcribing tells the page; recording does nothing.
void update(App& app, const dictation::Status& status);
// Computes and applies the placement for an anchor (none: the pointer's display).
void place(App& app, platform::Window& window, const caret::Location& anchor);
// Places the indicator as if the rectangle (a text line, or the caret) were the caret; the
// window's visibility is not touched.
void anchor_to_line(App& app, const platform::Rect& line);
// The page's pill width (plus its margin): clamped to 40 … 440 and rounded up; once placed,
// the window is resized around its centre (not touched when the width is the one it has).
void fit(App& app, double width);
// The hint beside a text field (the hint watcher): nothing while a dictation is active.
void show_hint(App& app, const platform::Rect& anchor);
void hide_hint(App& app);

// indicator_fit; indicator_state, the last "indicator" payload sent (the page's state for a
// page that loads after it: events sent before a page listens are lost).
void register_commands(commands::Table& table);

namespace imp {

// The displays' work areas, the primary's first (the order the framework lists the others in).
std::vector<platform::Rect> work_areas(const std::vector<platform::Monitor>& monitors);
// The work area for an anchor: the first whose area holds the anchor's centre (each axis
// half-open), else the first; none without displays.
std::optional<platform::Rect> choose_area(const std::vector<platform::Rect>& areas,
                                          const std::optional<platform::Rect>& anchor);
// The clamped, whole width that fit stores.
double fit_width(double width);
// The current placement, and back to the start-up one and the start-up state (tests).
Placement placement();
void reset_placement();
// One turn of the follow thread: reads the frontmost application and, when it changed while a
// dictation runs, places the indicator again. `last` is the reading the turn compares with.
void follow_turn(App& app, std::optional<caret::Frontmost>& last);

}  // namespace imp
}  // namespace indicator
