// The fake focused field and timers: what the controller did, in order, in one journal, and
// the field's answers set by the test. Timers run only when the test fires them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/client/client.hpp"

namespace mivona_ime::fake {

class FakeClient : public Client {
 public:
  void set_preedit(const std::string& text) override {
    preedit = text;
    journal.push_back("preedit " + text);
  }
  void commit(const std::string& text) override {
    if (!ignores_commits) field += text;
    journal.push_back("commit " + text);
  }
  // The field takes commits (reports them at once) unless `ignores_commits`; `reports` false: it
  // never tells its text. `on_spin` runs on each spin (a report that comes in meanwhile).
  std::optional<bool> shows_commit(const std::string&) const override {
    if (!reports) return std::nullopt;
    return !ignores_commits;
  }
  void spin(std::chrono::milliseconds spell) override {
    journal.push_back("spin " + std::to_string(spell.count()));
    if (on_spin) on_spin();
  }
  std::optional<char32_t> char_before_caret() const override { return before; }
  std::optional<std::array<double, 4>> line() const override { return caret_line; }
  std::string app_id() const override { return app; }
  bool is_private() const override { return private_field; }

  std::string preedit;
  std::string field;  // what was committed
  std::vector<std::string> journal;
  std::optional<char32_t> before;
  std::optional<std::array<double, 4>> caret_line;
  std::string app = "gtk3-im:gedit";
  bool private_field = false;
  bool reports = true;
  bool ignores_commits = false;
  std::function<void()> on_spin;
};

class FakeTimers : public Timers {
 public:
  Id after(std::chrono::milliseconds, std::function<void()> fn) override {
    pending[next] = std::move(fn);
    return next++;
  }
  void cancel(Id id) override { pending.erase(id); }
  // Runs every timer that is due now (all that are pending).
  void fire_all() {
    auto due = std::move(pending);
    pending.clear();
    for (auto& [id, fn] : due) fn();
  }
  std::map<Id, std::function<void()>> pending;

 private:
  Id next = 1;
};

}  // namespace mivona_ime::fake
