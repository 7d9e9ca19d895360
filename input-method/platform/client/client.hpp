// What the input controller needs of the platform: the focused field's client (its preedit,
// commits, the text before the caret, the caret line, the application's id, whether it holds
// a password) and one-shot timers on the engine's loop. The IBus back end (ibus/) and the fake
// (fake/) implement it.
//
// Threads: the engine's one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mivona_ime {

class Client {
 public:
  virtual ~Client() = default;
  // Shows `text` as underlined preedit with the cursor at its end; the empty text hides it.
  virtual void set_preedit(const std::string& text) = 0;
  // Inserts `text` for good at the caret.
  virtual void commit(const std::string& text) = 0;
  // Whether the field has taken the last commit: true once it has reported its text with
  // `text` just before the caret since that commit, false while it hasn't (yet), none when the
  // field doesn't report its text at all, so nothing can be told.
  virtual std::optional<bool> shows_commit(const std::string& text) const = 0;
  // Runs the engine's loop for `spell`, so that the field's reports come in meanwhile.
  virtual void spin(std::chrono::milliseconds spell) = 0;
  // The character just before the caret; none at the start of the field, or when the
  // application doesn't tell.
  virtual std::optional<char32_t> char_before_caret() const = 0;
  // The caret's line as [x, y, width, height], top-left origin, y downwards; none when the
  // application hasn't placed it.
  virtual std::optional<std::array<double, 4>> line() const = 0;
  // The id of the application that owns the field; empty when unknown.
  virtual std::string app_id() const = 0;
  // A password or PIN field, or one the application marks private.
  virtual bool is_private() const = 0;
};

class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  virtual Id after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(Id id) = 0;
};

}  // namespace mivona_ime
