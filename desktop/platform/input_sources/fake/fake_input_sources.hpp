// Input sources held in memory: every call that changes something is written to one journal
// ("select mivona", "enable mivona", "start <program> <args>", "stop <pid>", "settings").
// A test sets what is listed, enabled and selected, and can make a call fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input_sources/input_sources.hpp"

namespace platform::input_sources::fake {

class FakeInputSources : public InputSources {
 public:
  mivona::Result<bool> listed(const std::string& engine) override {
    std::lock_guard l(mutex_);
    if (unreachable) return mivona::Error("the input-method bus isn't running");
    return listed_.count(engine) > 0;
  }
  mivona::Result<bool> enabled(const std::string& engine) override {
    std::lock_guard l(mutex_);
    if (unreachable) return mivona::Error("the input-method bus isn't running");
    return enabled_.count(engine) > 0;
  }
  mivona::Status enable(const std::string& engine) override {
    std::lock_guard l(mutex_);
    journal_.push_back("enable " + engine);
    if (refuse_enable) return mivona::Error("the settings store refused it");
    enabled_.insert(engine);
    return mivona::ok();
  }
  mivona::Result<std::string> current() override {
    std::lock_guard l(mutex_);
    if (unreachable) return mivona::Error("the input-method bus isn't running");
    return current_;
  }
  mivona::Status select(const std::string& engine) override {
    std::lock_guard l(mutex_);
    journal_.push_back("select " + engine);
    if (refuse_select.count(engine)) return mivona::Error("no such engine " + engine);
    current_ = engine;
    return mivona::ok();
  }
  bool is_keyboard_layout(const std::string& engine) const override { return engine.rfind("xkb:", 0) == 0; }
  mivona::Status start_engine(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::function<void()> started;
    {
      std::lock_guard l(mutex_);
      std::string line = "start " + program.string();
      for (const auto& a : args) line += " " + a;
      journal_.push_back(line);
      started = on_start;
    }
    if (started) started();
    return mivona::ok();
  }
  mivona::Status stop_engine(pid_t pid, const std::filesystem::path&) override {
    std::function<void()> stopped;
    {
      std::lock_guard l(mutex_);
      journal_.push_back("stop " + std::to_string(pid));
      stopped = on_stop;
    }
    if (stopped) stopped();
    return mivona::ok();
  }
  mivona::Status open_settings() override {
    std::lock_guard l(mutex_);
    journal_.push_back("settings");
    return mivona::ok();
  }
  bool wait_for_focus_back(std::chrono::milliseconds) override {
    std::function<void()> waiting;
    {
      std::lock_guard l(mutex_);
      waiting = on_focus_wait;
    }
    if (waiting) waiting();
    return true;
  }

  void set(std::set<std::string> listed, std::set<std::string> enabled, std::string current) {
    std::lock_guard l(mutex_);
    listed_ = std::move(listed);
    enabled_ = std::move(enabled);
    current_ = std::move(current);
  }
  std::string selected() const {
    std::lock_guard l(mutex_);
    return current_;
  }
  std::vector<std::string> journal() const {
    std::lock_guard l(mutex_);
    return journal_;
  }

  // Set before use; read under the fake's lock.
  bool unreachable = false;
  bool refuse_enable = false;
  std::set<std::string> refuse_select;
  std::function<void()> on_start;  // runs when the engine is started (a test's scripted engine)
  std::function<void()> on_stop;
  std::function<void()> on_focus_wait;  // runs when a caller waits for the focus to come back

 private:
  mutable std::mutex mutex_;
  std::set<std::string> listed_, enabled_;
  std::string current_;
  std::vector<std::string> journal_;
};

}  // namespace platform::input_sources::fake
