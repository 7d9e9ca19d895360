#include "input_controller.hpp"

#include <glib.h>

#include <utility>

namespace mivona_ime {
namespace {

std::optional<char32_t> first_char(const std::string& text) {
  if (text.empty()) return std::nullopt;
  gunichar c = g_utf8_get_char_validated(text.data(), gssize(text.size()));
  if (c == gunichar(-1) || c == gunichar(-2)) return std::nullopt;
  return char32_t(c);
}

bool is_punctuation(char32_t c) {
  switch (g_unichar_type(gunichar(c))) {
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION: return true;
    default: return false;
  }
}

// A control character, or one of the private-use characters some toolkits give function keys.
bool holds_control(const std::string& chars) {
  for (const char* p = chars.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_iscntrl(c) || (c >= 0xF700 && c <= 0xF8FF)) return true;
  }
  return false;
}

void drop_last_char(std::string& s) {
  if (s.empty()) return;
  const char* end = s.c_str() + s.size();
  const char* prev = g_utf8_find_prev_char(s.c_str(), end);
  s.resize(prev ? size_t(prev - s.c_str()) : 0);
}

}  // namespace

InputController::InputController(Client& client, Timers& timers, Broadcast broadcast,
                                 std::set<std::string> key_events_only)
    : client_(client), timers_(timers), broadcast_(std::move(broadcast)), key_events_only_(std::move(key_events_only)) {}

InputController::~InputController() {
  *alive_ = false;
  if (typing_idle_) timers_.cancel(*typing_idle_);
}

void InputController::lock_in(const std::string& reason, bool insert) {
  if (marked_.empty()) return;
  std::string text = std::exchange(marked_, {});
  written_ = written_.value_or("") + text;
  if (insert) {
    client_.set_preedit("");
    client_.commit(text);
  }
  broadcast_(Json{{"event", "checkpoint"}, {"reason", reason}, {"client", client_.app_id()}});
}

void InputController::stop_typing() {
  if (typing_idle_) timers_.cancel(*std::exchange(typing_idle_, std::nullopt));
  if (typing_) {
    typing_ = false;
    broadcast_(Json{{"event", "typing"}, {"typing", false}});
  }
}

void InputController::deactivate(bool client_committed) {
  lock_in("focus moved", !client_committed);
  forget();
  stop_typing();
}

void InputController::composition_ended(bool client_committed) {
  lock_in("the app finished composition", !client_committed);
  forget();
  stop_typing();
}

void InputController::handle(const KeyPress& key) {
  // Shift or Control pressed alone types nothing; the main program's own Shift nudge is one.
  if (key.modifier) return;
  // In a password field nothing about the keys may leave the engine.
  if (client_.is_private()) return;
  lock_in("key " + std::to_string(key.code), true);
  if (key.shortcut) {
    written_.reset();
  } else if (key.erase) {
    if (written_) drop_last_char(*written_);
  } else if (key.chars == "\r") {
    if (written_) *written_ += "\n";
  } else if (key.chars.empty() || holds_control(key.chars)) {
    written_.reset();
  } else if (written_) {
    *written_ += key.chars;
  }
  if (!typing_) {
    typing_ = true;
    broadcast_(Json{{"event", "typing"}, {"typing", true}});
  }
  schedule_typing_idle();
}

void InputController::schedule_typing_idle() {
  if (typing_idle_) timers_.cancel(*typing_idle_);
  typing_idle_ = timers_.after(kTypingIdle, [this] {
    typing_idle_.reset();
    if (typing_) {
      typing_ = false;
      broadcast_(Json{{"event", "typing"}, {"typing", false}});
    }
  });
}

bool InputController::needs_space(const std::string& text) const {
  if (auto c = first_char(text); c && is_punctuation(*c)) return false;
  auto before = client_.char_before_caret();
  if (!before) return false;
  if (g_unichar_isspace(gunichar(*before))) return false;
  switch (*before) {
    case U'(': case U'[': case U'{': case U'"': case U'\'': case U'\u201C': case U'\u2018': case U'/':
      return false;
    default: return true;
  }
}

std::optional<std::optional<std::string>> InputController::mark(const std::string& text) {
  bool first = marked_.empty();
  if (first) lead_ = needs_space(text) ? " " : "";
  marked_ = text.empty() ? "" : lead_ + text;
  client_.set_preedit(marked_);
  if (!first) return std::nullopt;
  return written_;
}

std::optional<std::string> InputController::commit(const std::string& text) {
  if (marked_.empty()) lead_ = needs_space(text) ? " " : "";
  std::string result = text.empty() ? "" : lead_ + text;
  const bool shown = !marked_.empty();
  marked_.clear();
  client_.set_preedit("");
  if (key_events_only_.count(client_.app_id())) return result;
  if (!result.empty()) client_.commit(result);
  if (!shown) return std::nullopt;
  // An application that ignores an input method's commits leaves its field as it was: when
  // the field tells its text and hasn't shown the commit after three short spells of the loop,
  // the main program types the text instead. A field that tells nothing is taken at its word.
  const std::shared_ptr<bool> alive = alive_;
  for (int check = 0; check < kCommitChecks; ++check) {
    if (client_.shows_commit(result) != false) return std::nullopt;
    client_.spin(kCommitSpell);
    if (!*alive) return std::nullopt;  // the field went away meanwhile, and its controller with it
  }
  if (client_.shows_commit(result) != false) return std::nullopt;
  return result;
}

}  // namespace mivona_ime
