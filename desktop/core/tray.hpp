// The tray (menu-bar) icon and its menu: the icon shows whether the program is idle,
// listening or transcribing; the menu shows a status line and offers dictation, the history,
// recordings, settings, the debug panel, updates and quitting.
//
// create runs in the set-up step on the main thread, and the menu handler on the main thread.
// update, refresh_recording and refresh_update may be called from any thread: every change to
// the icon or an item is carried out on the main thread while the caller waits, so a caller
// must not hold anything the main thread needs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/dictation.hpp"
#include "platform/app/app.hpp"
#include "platform/tray/tray.hpp"

namespace tray {

using platform::App;

// One running recording as the tray shows it ("meeting" or "note", and its title).
struct RunningRecording {
  std::string kind;
  std::string title;
};

// The update cycle's state as far as the tray words it.
struct UpdateState {
  enum class Kind { checking, downloading, ready, other };
  Kind kind = Kind::other;
  std::string version;
};

// What the tray asks of modules outside this one that are reached through the program's
// wiring. An empty function stands for a module that isn't there: no recordings run, no
// update status exists, and the menu items that need it do nothing.
struct Neighbours {
  std::function<std::vector<RunningRecording>(App&)> running_recordings;  // recordings::status
  std::function<void(App&, bool note)> toggle_recording;                  // recordings::toggle
  std::function<std::optional<UpdateState>(App&)> update_status;          // updates::imp::current
  std::function<void(App&)> restart_to_update;                            // updates::imp::restart
  std::function<void(App&)> check_for_updates;                            // updates::imp::check (blocking)
};

// The shared state: the facility that shows the icon and the neighbours.
struct TrayMenu {
  std::shared_ptr<platform::tray::Tray> tray;
  Neighbours neighbours;
};

inline constexpr std::string_view kIconId = "main";
inline constexpr size_t kMessageLimit = 60;

// Creates the icon with its fourteen menu entries and registers TrayMenu. Fatal for the
// set-up step when it fails.
mivona::Status create(App& app, std::shared_ptr<platform::tray::Tray> tray, Neighbours neighbours);

// The set-up step's tray: create, then update with the idle status and refresh the
// recording items.
mivona::Status start(App& app, std::shared_ptr<platform::tray::Tray> tray, Neighbours neighbours);

// Brings the icon, the status line and the items in step with a dictation status.
void update(App& app, const dictation::Status& status);
// The recording items from the running recordings, then update with the dictation's status.
void refresh_recording(App& app, const std::vector<RunningRecording>& running);
// The same with the running recordings asked of the recordings store.
void refresh_recording(App& app);
// The update item from the update cycle's state.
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
