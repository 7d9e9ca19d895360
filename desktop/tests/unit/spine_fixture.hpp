// The start-up's world without a desktop: a FakeApp with every facility faked, a
// settings record in memory behind the settings hooks, and the dictation and recordings
// entry points recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "platform/store/fake/fake_store.hpp"

namespace spine_test {

using mivona::Json;

// The settings record lives in a fake "settings.json" store.
struct SettingsFile {
  std::shared_ptr<platform::store::fake::FakeStores> stores = std::make_shared<platform::store::fake::FakeStores>();
  std::shared_ptr<platform::store::fake::FakeStore> file() { return stores->store("settings.json"); }
  // Stores a record: the given keys over the defaults of an up-to-date record.
  void set(const Json& fields) {
    Json j;
    settings::Settings current;
    current.migrated = settings::MIGRATIONS;
    settings::to_json(j, current);
    for (auto& [k, v] : fields.items()) j[k] = v;
    file()->put("settings", j);
  }
  Json get() { return file()->value("settings").value_or(Json()); }
};

struct Spine {
  platform::fake::FakeApp app;
  // Every facility faked, installed as the program installs its back ends.
  platform::fake::Fakes fakes;
  std::shared_ptr<platform::shortcuts::fake::FakeShortcuts> keys = fakes.shortcuts;
  std::shared_ptr<platform::shortcuts::fake::FakeDesktopBindings> bindings = fakes.bindings;
  std::shared_ptr<platform::autostart::fake::FakeAutostart> autostart = fakes.autostart;
  std::shared_ptr<platform::launcher::fake::FakeLauncher> launcher = fakes.launcher;
  std::shared_ptr<platform::permissions::fake::FakePermissions> permissions = fakes.permissions;
  std::shared_ptr<platform::shell::fake::FakeShell> shell = fakes.shell;
  SettingsFile settings;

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

  explicit Spine(bool with_hooks = true) {
    fakes.stores = settings.stores;
    platform::fake::install_fakes(app, fakes);
    install(with_hooks ? hooks() : setup::Hooks{});
  }
  void install(setup::Hooks h) { setup::install(app, std::move(h)); }

  // Runs on the app's main thread and waits for everything it posted.
  template <class F>
  auto on_main(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      EXPECT_TRUE(app.run_on_main(std::move(f)));
      app.flush();
    } else {
      auto r = app.run_on_main(std::move(f));
      app.flush();
      return std::move(r).value();
    }
  }
};

inline platform::shortcuts::HotKey key(std::string_view accelerator) {
  auto k = platform::shortcuts::parse(accelerator);
  if (!k) std::abort();
  return *k;
}

}  // namespace spine_test
