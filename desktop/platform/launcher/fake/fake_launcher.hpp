// Records what would have been opened; any call can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher/launcher.hpp"

namespace platform::launcher::fake {

// A launcher that starts nothing: the three open calls turn their argument into one line of text
// and hand it to record, which keeps the order of calls.
class FakeLauncher : public Launcher {
 public:
  mivona::Status open_uri(const std::string& uri) override { return record("uri " + uri); }
  mivona::Status open_path(const std::filesystem::path& path) override { return record("path " + path.string()); }
  mivona::Status open_settings(SettingsPane pane) override {
    switch (pane) {
      case SettingsPane::privacy_microphone: return record("settings privacy_microphone");
      case SettingsPane::privacy_accessibility: return record("settings privacy_accessibility");
      case SettingsPane::keyboard: return record("settings keyboard");
    }
    // Reached just for a value outside the enumerators.
    return record("settings ?");
  }
  // The failure stays set for later calls until this is called with none.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(mutex_);
    return opened_;
  }

 private:
  // The line is added before the failure is looked at, so a call that was made to fail still shows
  // in opened().
  mivona::Status record(std::string what) {
    std::lock_guard l(mutex_);
    opened_.push_back(std::move(what));
    if (failure_) return mivona::Error(*failure_);
    return mivona::ok();
  }
  // Guards both fields; mutable so the const opened() can lock it while copying the list.
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
};

}  // namespace platform::launcher::fake
