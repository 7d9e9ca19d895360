// The input controller: what the engine does in the focused field for the main program. It
// shows live dictation as underlined preedit text with the cursor at its end, commits the final
// text, locks the live text in as ordinary text when the user presses a key, the focus leaves
// or the application ends the composition (announced by a "checkpoint" broadcast), follows
// what has been written into the field during a dictation, and tells the main program whether
// the user is typing.
//
// In a password or PIN field it records no keys and sends no broadcast that keys cause; the
// requests refuse to show or commit text there (requests.hpp).
//
// Threads: the engine's one thread (the GLib main loop); no locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "platform/client/client.hpp"

namespace mivona_ime {

using mivona::Json;

// One key press as the engine reports it (releases never reach the controller).
struct KeyPress {
  unsigned code = 0;   // the hardware key code, reported in "checkpoint" reasons
  std::string chars;   // the text the key types: "\r" for Return, "" for keys that type none
  bool shortcut = false;  // Control, Alt or Super held: the key does not type its text
  bool erase = false;     // BackSpace
  bool modifier = false;  // a modifier key alone (Shift, Control, ...): changes nothing
};

class InputController {
 public:
  using Broadcast = std::function<void(const Json&)>;
  static constexpr std::chrono::milliseconds kTypingIdle{350};
  // How long, at most, a commit after live text waits for the field to show it: three spells.
  static constexpr int kCommitChecks = 3;
  static constexpr std::chrono::milliseconds kCommitSpell{30};

  // `key_events_only`: application ids whose applications take text only as typed keys.
  InputController(Client& client, Timers& timers, Broadcast broadcast,
                  std::set<std::string> key_events_only = {});
  ~InputController();
  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // The focus left the field. `client_committed`: the toolkit itself committed the preedit
  // (it does so on focus out), so the live text must not be inserted a second time.
  void deactivate(bool client_committed);
  // The application ended the composition (a reset); the same rule for the preedit.
  void composition_ended(bool client_committed);
  // Key tracking; the application always receives the key too.
  void handle(const KeyPress& key);

  // Shows the live text. Answers only on the first mark of a composition: then the text seen
  // written since the last forget (itself absent when not known).
  std::optional<std::optional<std::string>> mark(const std::string& text);
  // Inserts the text for good, once. A text comes back when the main program must type it: the
  // application takes typed keys only, or its field didn't take the commit of live text.
  // Runs the engine's loop meanwhile (at most 3 x 30 ms), so the field's reports come in.
  std::optional<std::string> commit(const std::string& text);
  // The caret line at the end of the live text.
  std::optional<std::array<double, 4>> insertion_line() const { return client_.line(); }

  void forget() { written_.reset(); }
  std::string client_id() const { return client_.app_id(); }
  bool is_private() const { return client_.is_private(); }

  // For tests: what the controller holds.
  const std::string& marked() const { return marked_; }
  const std::optional<std::string>& written() const { return written_; }

 private:
  void lock_in(const std::string& reason, bool insert);
  bool needs_space(const std::string& text) const;
  void stop_typing();
  void schedule_typing_idle();

  Client& client_;
  Timers& timers_;
  Broadcast broadcast_;
  std::set<std::string> key_events_only_;
  std::string marked_;
  std::string lead_;
  std::optional<std::string> written_;
  bool typing_ = false;
  std::optional<Timers::Id> typing_idle_;
  // False once the controller is gone: a commit's spells of the loop can outlast it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mivona_ime
