// The tray (menu-bar) icon and its menu: the icon shows whether the program is idle,
// listening or transcribing; the menu shows a status line and offers dictation, the history,
// recordings, settings, the debug panel, updates and quitting.
//
// create runs in the set-up step on the main thread, and the menu handler on the main thread.
// update, refresh_recording and refresh_update may be called from any thread: every change to
// the icon or an item is carried out on the main thread while the caller waits, so a caller
// must not hold anything the main thread needs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/dictation.hpp"
#include "core/recordings.hpp"
#include "core/updates.hpp"
#include "platform/app/app.hpp"
#include "platform/tray/tray.hpp"

namespace tray {

using platform::App;

// The shared state: the facility that shows the icon, and what the recording and update items
// were last brought in step with.
struct TrayMenu {
  platform::tray::Tray* tray = nullptr;
  std::mutex mutex;
  recordings::RecordingStatus recordings;
  std::optional<updates::UpdateStatus> update;
};

inline constexpr std::string_view kIconId = "main";
inline constexpr size_t kMessageLimit = 60;

// Creates the icon with its fourteen menu entries and registers TrayMenu. Fatal for the
// set-up step when it fails. The facility is a registered shared state of the application and
// outlives the menu.
mivona::Status create(App& app, platform::tray::Tray& tray);

// Brings the icon, the status line and the items in step with a dictation status.
void update(App& app, const dictation::Status& status);
// The recording items and the status line from the recordings' status (kept for the next
// update), then update with the dictation's status.
void refresh_recording(App& app, const recordings::RecordingStatus& status);
// The update item from the update cycle's status (none: "Check for Updates…"); a click on it
// restarts into a ready build, or else checks.
void refresh_update(App& app, const std::optional<updates::UpdateStatus>& status);
// The same with the update cycle's current status.
void refresh_update(App& app);
// The "Debug Panel" check mark.
void set_debug_checked(App& app, bool on);
// Whether a tray area shows the icon (the desktop has a tray host). Where none does, the
// tray's menu can't be reached. False before create. Main thread.
bool shown(App& app);

// The idle status line: "Ready — hold Alt+Space to dictate", or the hint to set a shortcut.
std::string status_text(App& app);
// An accelerator as the desktop writes it: modifiers first in the order Ctrl, Alt, Shift,
// Super, then the key without its "Key" or "Digit": "Alt+Control+KeyT" gives Ctrl+Alt+T.
std::string shortcut_label(std::string_view accelerator);
// The first `limit` characters of a message followed by "…" when it is longer, cut between
// characters that belong to different graphemes, so a combined character is never split.
// Always valid UTF-8.
std::string cut_message(std::string_view message, size_t limit = kMessageLimit);

// The menu's click handler.
void on_menu_event(App& app, std::string_view id);

}  // namespace tray
