// A keyboard that records every key action in order, with failures on demand.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/keyboard.hpp"

namespace platform::keyboard::fake {

class FakeKeyboard : public Keyboard, public std::enable_shared_from_this<FakeKeyboard> {
 public:
  mivona::Result<std::unique_ptr<KeySynthesizer>> synthesizer() override;
  mivona::Result<std::unique_ptr<TextSource>> text_source() override;

  // Every action in order: "press Control", "click V", "release Control", "type <text>",
  // and "synthesizer" / "text source" when an instance is made.
  std::vector<std::string> actions() const;
  // The typed texts only, one entry per type() call.
  std::vector<std::string> typed() const;
  void clear();

  // Failures: making an instance, or the action whose text equals `action` (its n-th
  // occurrence, counting from 1); the error carries `message`.
  void fail_synthesizer(std::string message);
  void fail_text_source(std::string message);
  void fail_action(std::string action, std::string message, int occurrence = 1);

  mivona::Status act(std::string action);  // records, or fails as configured

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
  std::optional<std::string> fail_synthesizer_, fail_text_source_;
  struct Failure {
    std::string action, message;
    int occurrence;
  };
  std::vector<Failure> failures_;
};

}  // namespace platform::keyboard::fake
