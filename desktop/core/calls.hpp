// The call application of a running meeting, read through its accessibility tree: whether it
// shows the user muted, who it shows speaking, and (for diagnosis, on request) a text copy of
// the whole tree.
//
//   calls::CallState now = calls::read(app, pid, meeting_app.bundle);
//   if (calls::capture_wanted()) calls::capture(app, pid, recording_dir, ms, clock);
//
// The application is found by its process id among the desktop's applications. Every request
// waits at most a short time-out, and a reading and a copy each end at an overall deadline, so
// a call application that hangs never holds the meeting tick for long. Nothing here reports an
// error from the tree: what can't be read is absent.
//
// Only Zoom has a reader: its "Meeting" menu says "Mute audio" or "Unmute audio". Linux clients
// have no such menu, so on this system the tree usually leaves the mute state undetermined and
// meeting detection falls back on the sound server's mute of the call's microphone stream.
//
// Threads: the meeting tick thread; elements are made, used and dropped within one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/ax.hpp"
#include "platform/app/app.hpp"

namespace calls {

// One reading of a call application.
struct CallState {
  std::optional<bool> muted;                      // absent: undetermined
  std::optional<std::vector<std::string>> speaking;  // absent: the reader can't tell
};

// Reads the application of process `pid` when `bundle` (the meeting application's row) has a
// reader; any other gives {absent, absent} without a request.
CallState read(platform::App& app, int32_t pid, std::string_view bundle);

namespace zoom {
// The application element's menu bar, its "Meeting" item, and that menu's mute titles.
CallState read(const ax::Element& application);
// True for an item titled "Unmute audio", false for "Mute audio" (whole titles, ASCII case
// ignored; "Unmute" wins), else absent.
std::optional<bool> muted(const ax::Element& meeting_item);
}  // namespace zoom

// Whether copies of the call application's tree are asked for: MIVONA_CAPTURE_CALLS is set, to
// any value (the empty one included).
bool capture_wanted();

// The copy's file inside the recording directory: calls/<ms, at least 8 digits>.txt.
std::filesystem::path capture_file(const std::filesystem::path& recording_dir, uint64_t ms);

// Writes the tree of process `pid` to `capture_file` (directory 0700, file 0600, replaced whole).
// Fails only with the file system's error.
mivona::Status capture(platform::App& app, int32_t pid, const std::filesystem::path& recording_dir, uint64_t ms,
                       mivona::Clock& clock);

// Appends the lines of `element` and its subtree (depth-first, two spaces per level): the
// role, then the text attributes present (cut to 200 characters, quoted, escaped), then a web
// element's classes joined by spaces (" classes=", quoted the same way). Stops below
// depth 40, after 20,000 elements in all (`count`), or once `clock` passes `deadline`. A
// password field's value is never written.
void describe(const ax::Element& element, int depth, std::string& out, int& count, mivona::Clock& clock,
              std::chrono::steady_clock::time_point deadline);

}  // namespace calls
