/*
 * Hands out synthesizers and text sources that press no real keys: each turns its calls into short
 * strings and passes them to the shared keyboard's act(). There a string either uses up a
 * configured failure or joins the action log that tests read back. One mutex guards the log and
 * the failure settings, so instances on several threads can share the keyboard.
 */
#include "platform/keyboard/fake/fake_keyboard.hpp"

namespace platform::keyboard::fake {
namespace {

class Synth : public KeySynthesizer {
 public:
  explicit Synth(std::shared_ptr<FakeKeyboard> k) : k_(std::move(k)) {}
  mivona::Status press(Key key) override { return k_->act("press " + std::string(key_name(key))); }
  mivona::Status release(Key key) override {
    return k_->act("release " + std::string(key_name(key)));
  }
  // Logged as one "click" entry, not as a press and a release, so a failure set for "press V"
  // doesn't touch a click.
  mivona::Status click(Key key) override { return k_->act("click " + std::string(key_name(key))); }

 private:
  std::shared_ptr<FakeKeyboard> k_;
};

class Source : public TextSource {
 public:
  explicit Source(std::shared_ptr<FakeKeyboard> k) : k_(std::move(k)) {}
  mivona::Status type(std::string_view text) override { return k_->act("type " + std::string(text)); }

 private:
  std::shared_ptr<FakeKeyboard> k_;
};

}  // namespace

mivona::Result<std::unique_ptr<KeySynthesizer>> FakeKeyboard::synthesizer() {
  {
    std::lock_guard lock(mutex_);
    if (fail_synthesizer_) return mivona::Error(*fail_synthesizer_);
    actions_.push_back("synthesizer");
  }
  // The instance shares ownership of the keyboard, so the keyboard must already be held by a
  // shared_ptr.
  return std::unique_ptr<KeySynthesizer>(std::make_unique<Synth>(shared_from_this()));
}

mivona::Result<std::unique_ptr<TextSource>> FakeKeyboard::text_source() {
  {
    std::lock_guard lock(mutex_);
    if (fail_text_source_) return mivona::Error(*fail_text_source_);
    actions_.push_back("text source");
  }
  return std::unique_ptr<TextSource>(std::make_unique<Source>(shared_from_this()));
}

mivona::Status FakeKeyboard::act(std::string action) {
  std::lock_guard lock(mutex_);
  for (Failure& f : failures_) {
    // Counts down on matching calls: with occurrence 2 the first call is recorded, the second
    // fails unrecorded and later ones are recorded again.
    if (f.action == action && --f.occurrence == 0) return mivona::Error(f.message);
  }
  actions_.push_back(std::move(action));
  return {};
}

std::vector<std::string> FakeKeyboard::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<std::string> FakeKeyboard::typed() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& a : actions_)
    if (a.rfind("type ", 0) == 0) out.push_back(a.substr(5));
  return out;
}

void FakeKeyboard::clear() {
  std::lock_guard lock(mutex_);
  // Empties the log but leaves configured failures and their countdowns in force.
  actions_.clear();
}

void FakeKeyboard::fail_synthesizer(std::string message) {
  std::lock_guard lock(mutex_);
  fail_synthesizer_ = std::move(message);
}

void FakeKeyboard::fail_text_source(std::string message) {
  std::lock_guard lock(mutex_);
  fail_text_source_ = std::move(message);
}

void FakeKeyboard::fail_action(std::string action, std::string message, int occurrence) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(action), std::move(message), occurrence});
}

}  // namespace platform::keyboard::fake
