// The start-up's world without a desktop: a FakeApp with every spine facility faked, a
// settings record in memory behind the settings hooks, and the dictation and recordings
// entry points recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/autostart/fake/fake_autostart.hpp"
#include "platform/launcher/fake/fake_launcher.hpp"
#include "platform/permissions/fake/fake_permissions.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"

namespace spine_test {

using mivona::Json;

// A settings store in memory: `stored` is null until something is saved.
struct MemorySettings {
  std::mutex mutex;
  Json stored;
  std::vector<std::string> calls;
  bool fail_save = false;
  bool fail_migrate = false;

  static Json defaults() {
    return Json{{"shortcut", "Alt+Space"},   {"transcribeShortcut", ""}, {"launchAtLogin", true},
                {"appearance", "auto"},      {"onboarded", false},       {"migrated", 0}};
  }
  void set(Json j) {
    std::lock_guard l(mutex);
    stored = std::move(j);
  }
  Json get() {
    std::lock_guard l(mutex);
    return stored;
  }

  setup::SettingsHooks hooks() {
    setup::SettingsHooks h;
    h.exist = [this](platform::App&) {
      std::lock_guard l(mutex);
      calls.push_back("exist");
      return !stored.is_null();
    };
    h.load = [this](platform::App&) {
      std::lock_guard l(mutex);
      calls.push_back("load");
      if (stored.is_null()) return defaults();
      Json j = defaults();
      for (auto& [k, v] : stored.items()) j[k] = v;
      return j;
    };
    h.save = [this](platform::App&, const Json& j) -> mivona::Status {
      std::lock_guard l(mutex);
      calls.push_back("save");
      if (fail_save) return mivona::Error("disk full");
      stored = j;
      return mivona::ok();
    };
    h.migrate = [this](platform::App&) -> mivona::Status {
      std::lock_guard l(mutex);
      calls.push_back("migrate");
      if (fail_migrate) return mivona::Error("bad field").context("reading settings");
      return mivona::ok();
    };
    h.update = [this](platform::App&, const std::function<void(Json&)>& change) -> mivona::Status {
      std::lock_guard l(mutex);
      calls.push_back("update");
      Json j = defaults();
      if (!stored.is_null())
        for (auto& [k, v] : stored.items()) j[k] = v;
      change(j);
      stored = j;
      return mivona::ok();
    };
    return h;
  }
};

struct Spine {
  platform::fake::FakeApp app;
  std::shared_ptr<platform::shortcuts::fake::FakeShortcuts> keys = std::make_shared<platform::shortcuts::fake::FakeShortcuts>();
  std::shared_ptr<platform::shortcuts::fake::FakeDesktopBindings> bindings =
      std::make_shared<platform::shortcuts::fake::FakeDesktopBindings>();
  std::shared_ptr<platform::autostart::fake::FakeAutostart> autostart =
      std::make_shared<platform::autostart::fake::FakeAutostart>();
  std::shared_ptr<platform::launcher::fake::FakeLauncher> launcher =
      std::make_shared<platform::launcher::fake::FakeLauncher>();
  std::shared_ptr<platform::permissions::fake::FakePermissions> permissions =
      std::make_shared<platform::permissions::fake::FakePermissions>();
  std::shared_ptr<platform::shell::fake::FakeShell> shell = std::make_shared<platform::shell::fake::FakeShell>();
  MemorySettings settings;

  std::mutex mutex;
  std::vector<std::string> actions;  // "press", "release", "cancel", "transcribe", ...
  std::atomic<bool> dictating{false};
  Json model{{"state", "ready"}};

  void record(std::string what) {
    std::lock_guard l(mutex);
    actions.push_back(std::move(what));
  }
  std::vector<std::string> recorded() {
    std::lock_guard l(mutex);
    return actions;
  }

  // Hooks of the neighbours: each records its call.
  setup::Hooks hooks() {
    setup::Hooks h;
    h.settings = settings.hooks();
    h.model_status = [this](platform::App&) { return model; };
    h.ime_status = [](platform::App&) { return std::string("disabled"); };
    h.dictation_press = [this](platform::App&) { record("press"); };
    h.dictation_release = [this](platform::App&) { record("release"); };
    h.dictation_cancel = [this](platform::App&) { record("cancel"); };
    h.dictation_active = [this](platform::App&) { return dictating.load(); };
    h.recordings_shortcut = [this](platform::App&) { record("transcribe"); };
    h.recordings_stop_all = [this](platform::App&) { record("stop all recordings"); };
    h.tray_idle = [this](platform::App&) { record("tray idle"); };
    h.tray_debug_checked = [this](platform::App&, bool on) { record(on ? "tray debug on" : "tray debug off"); };
    return h;
  }

  explicit Spine(bool with_hooks = true) { install(with_hooks ? hooks() : setup::Hooks{}); }
  void install(setup::Hooks h) {
    setup::install(app, {keys, bindings, autostart, launcher, permissions, shell}, std::move(h));
  }

  // Runs on the app's main thread and waits for everything it posted.
  template <class F>
  auto on_main(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      app.run_on_main(std::move(f));
      app.flush();
    } else {
      auto r = app.run_on_main(std::move(f));
      app.flush();
      return r;
    }
  }
};

inline platform::shortcuts::HotKey key(std::string_view accelerator) {
  auto k = platform::shortcuts::parse(accelerator);
  if (!k) std::abort();
  return *k;
}

}  // namespace spine_test
