// Global shortcuts: which key combinations are free (the desktop's own bindings and the
// development build's shortcuts are consulted), the registration of the dictation and
// transcribe shortcuts from the settings, the cancel shortcut (Escape) while a dictation
// runs, the one handler that routes every press and release, and the login item.
//
// Registration, the handler and the login item run on the main thread; set_cancel_enabled
// may be called from any thread; the conflict checks from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"
#include "platform/shortcuts/shortcuts.hpp"

namespace settings {
struct Settings;
}

namespace shortcuts {

using platform::App;
using platform::shortcuts::HotKey;
using platform::shortcuts::KeyState;

// Carbon-style modifier mask of a shortcut's keys, the unit of every comparison here.
inline constexpr uint32_t kCommand = 0x100, kShiftMask = 0x200, kOption = 0x800, kControlMask = 0x1000;

// What a shortcut presses: the facility's key code and the modifier mask. Only the 76 keys of
// the shortcut table have one; any other key is never a conflict and never `same`.
struct Keys {
  uint32_t code = 0;
  uint32_t mods = 0;
  static std::optional<Keys> of(HotKey key);
  friend bool operator==(const Keys&, const Keys&) = default;
};

// True only when both texts parse, both keys are in the table and they press the same keys.
bool same(std::string_view a, std::string_view b);

// Who else answers this shortcut: the desktop's own key bindings ("the desktop's shortcut for
// “Activate the window menu”"), then the development build's shortcuts ("Mivona Dev's
// dictation"); none when nobody does or the text isn't a shortcut.
std::optional<std::string> conflict(App& app, std::string_view accelerator);
// The first free dictation shortcut of the built-in candidates ("Alt+Space" when none is).
std::string first_free(App& app);
// The first free transcribe shortcut that differs from the dictation shortcut ("Alt+Shift+T"
// when none is).
std::string first_free_transcribe(App& app, std::string_view dictation);

// The two shortcuts of a settings record.
struct Bindings {
  std::string shortcut;
  std::string transcribe;  // empty: none
};
Bindings bindings_of(const settings::Settings& record);

// Parses the dictation shortcut (a failure unregisters nothing), unregisters every shortcut
// (the cancel shortcut too), registers the dictation shortcut, then the transcribe shortcut
// unless it is empty or the same keys; a transcribe shortcut that fails is only logged.
mivona::Status register_shortcuts(App& app, const Bindings& bindings);
mivona::Status register_shortcuts(App& app, const settings::Settings& record);

// Registers `next`; when that fails, registers `previous` again so that the program is never
// left without the shortcuts it had. Answers the failure of `next`.
mivona::Status replace_shortcuts(App& app, const Bindings& next, const Bindings& previous);

// Unregisters every shortcut (while the settings page captures a new combination).
mivona::Status suspend(App& app);

// Whether the hot key is the stored transcribe shortcut (read afresh from the settings).
bool is_transcribe_shortcut(App& app, HotKey key);

// The handler of every registered shortcut: Escape cancels the dictation, the transcribe
// shortcut starts or stops a recording on press, the dictation shortcut goes to the dictation
// controller on press and on release.
void on_global_shortcut(App& app, HotKey key, KeyState state);

// The cancel shortcut: plain Escape.
HotKey cancel_key();

// Registers (on) or unregisters (off) Escape. The change is applied on the main thread, and
// always to the latest request and the dictation's current state, so requests that race each
// other (the start and the end of a short dictation) can never leave Escape registered while
// no dictation runs. A failure is logged "couldn't toggle cancel shortcut: {}".
void set_cancel_enabled(App& app, bool on);

// The shared state behind set_cancel_enabled.
struct CancelState {
  std::atomic<bool> wanted{false};
};

// Turns the login item on or off; the error is the facility's.
mivona::Status set_launch_at_login(App& app, bool on);

}  // namespace shortcuts
