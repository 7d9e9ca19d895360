// The three low-level ways the program puts keystrokes into whichever application has the
// keyboard focus:
//   insert_text  pastes a text through the clipboard with Control-V (the default delivery of a
//                finished dictation), and can put the user's clipboard back afterwards;
//   type_text    types a text as synthetic key presses (the live "typing" mode, and the
//                fallback for applications that take only typed keys);
//   press_return presses Return (after a voice command asked to submit).
// The dictation worker chooses which to call and when; this module only performs them and
// reports failure. None of them checks whether synthetic input is allowed.
//
// Threads: insert_text and press_return synthesise their keys on the main thread through a
// posted task and block the caller until it ran, with no time limit, so they are called only
// from other threads (the dictation worker). type_text types from the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/app/app.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace paste {

// Puts the text on the clipboard, waits 30 ms and presses Control-V on the main thread. With
// `restore` (the caller's copy of the restoreClipboard setting), a thread of its own puts the
// clipboard's earlier contents back 400 ms later, but only while the clipboard still holds
// exactly the pasted text. Returns once the keys were pressed.
mivona::Status insert_text(platform::App& app, std::string_view text, bool restore);

// The clipboard's contents as a paste with `restore` keeps them: everything it holds, or none
// when it holds nothing or can't be read. Any thread but the main one (it waits for the
// clipboard's owner).
using Saved = std::optional<platform::clipboard::ClipboardContents>;
Saved save_clipboard(platform::App& app);

// insert_text with the clipboard's earlier contents read ahead by save_clipboard (a caller
// that knows a paste is coming reads them while the text is still on its way, so the paste
// doesn't wait for the clipboard's owner): waits for that read instead of reading again.
mivona::Status insert_text(platform::App& app, std::string_view text, bool restore, std::shared_future<Saved> saved);

// Presses Control-V: Control down, a click of V, Control up (released even when the click
// failed). Main thread only.
mivona::Status send_paste(platform::App& app);

// Waits 100 ms, then clicks Return on the main thread.
mivona::Status press_return(platform::App& app);

// Types the text in chunks of at most 20 UTF-16 units, 2 ms apart; a chunk never splits a
// character. On failure the chunks already typed stay typed.
mivona::Status type_text(platform::App& app, std::string_view text);

namespace imp {

// The fixed pauses, and how the waiting and the restore thread happen (tests replace them).
struct Pacing {
  std::chrono::milliseconds before_paste{30};
  std::chrono::milliseconds before_restore{400};
  std::chrono::milliseconds before_return{100};
  std::chrono::milliseconds after_chunk{2};
  std::function<void(std::chrono::milliseconds)> sleep;        // default: sleep the thread
  std::function<void(std::function<void()>)> start_restore;  // default: a detached thread
};
Pacing default_pacing();

// `saved`: the earlier contents read ahead (none: read them here when restoring).
mivona::Status insert_text(platform::App& app, std::string_view text, bool restore, const Pacing& pacing,
                           std::optional<std::shared_future<Saved>> saved = std::nullopt);
mivona::Status press_return(platform::App& app, const Pacing& pacing);
mivona::Status type_text(platform::App& app, std::string_view text, const Pacing& pacing);

// Cuts a text into chunks of at most `max_units` UTF-16 code units, only between characters
// (a character outside the Basic Multilingual Plane counts two units and is never split; one
// that alone exceeds the limit is a chunk of its own).
std::vector<std::string> chunks(std::string_view text, size_t max_units = 20);

// What the restore thread puts back, and the rule it follows after its pause: the clipboard
// gets `previous` again only while it still holds exactly `pasted`.
struct RestoreJob {
  std::string pasted;
  platform::clipboard::ClipboardContents previous;
};
void restore(const RestoreJob& job, platform::clipboard::Clipboard& clipboard);

}  // namespace imp
}  // namespace paste
