// The start-up's world without a desktop: a FakeApp with every desktop facility faked and
// registered the way the program registers its back ends, a settings record in memory, the
// real modules' shared state (dictation, pipeline, history), and one journal of what
// happened in order: the program's log lines and what the fake tray was told.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/dictation.hpp"
#include "core/hint.hpp"
#include "core/history.hpp"
#include "core/model.hpp"
#include "core/pipeline.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/tray.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "platform/store/fake/fake_store.hpp"
#include "platform/tray/fake/fake_tray.hpp"
#include "tests/unit/spawned_threads.hpp"
#include "tests/unit/dictation_probe.hpp"

namespace program_setup_test {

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

// One journal of what happened, in order.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard l(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The program's log lines into the journal, as "<level> <message>", while it lives.
class JournalLog {
 public:
  JournalLog(Journal& journal, std::vector<std::string> modules) {
    sink_ = std::make_shared<Sink>(journal);
    for (const auto& m : modules) {
      auto logger = mivona::log::target(m);
      logger->sinks().push_back(sink_);
      old_levels_.push_back(logger->level());
      logger->set_level(spdlog::level::debug);
      loggers_.push_back(logger);
    }
  }
  ~JournalLog() {
    for (size_t i = 0; i < loggers_.size(); ++i) {
      auto& sinks = loggers_[i]->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      loggers_[i]->set_level(old_levels_[i]);
    }
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(Journal& j) : journal(j) {}
    Journal& journal;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      journal.add(fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                              std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> old_levels_;
};

// The fake tray, telling the journal its status line and the debug check mark.
class JournalTray : public platform::tray::fake::FakeTray {
 public:
  explicit JournalTray(Journal& journal) : journal_(journal) {}
  mivona::Status set_text(std::string_view item, std::string_view text) override {
    if (item == "status") journal_.add(fmt::format("tray status {}", text));
    return FakeTray::set_text(item, text);
  }
  mivona::Status set_checked(std::string_view item, bool checked) override {
    if (item == "debug") journal_.add(checked ? "tray debug on" : "tray debug off");
    return FakeTray::set_checked(item, checked);
  }

 private:
  Journal& journal_;
};

using Threads = testing_threads::SpawnedThreads;

struct ProgramSetup {
  Journal journal;
  JournalLog log{journal, {"", "dictation", "recordings", "updates", "analytics", "tray"}};
  Threads threads;
  platform::fake::FakeApp app;
  // Every facility faked, installed as the program installs its back ends.
  platform::fake::Fakes fakes;
  std::shared_ptr<platform::shortcuts::fake::FakeShortcuts> keys = fakes.shortcuts;
  std::shared_ptr<platform::shortcuts::fake::FakeDesktopBindings> bindings = fakes.bindings;
  std::shared_ptr<platform::autostart::fake::FakeAutostart> autostart = fakes.autostart;
  std::shared_ptr<platform::launcher::fake::FakeLauncher> launcher = fakes.launcher;
  std::shared_ptr<platform::permissions::fake::FakePermissions> permissions = fakes.permissions;
  std::shared_ptr<platform::shell::fake::FakeShell> shell = fakes.shell;
  std::shared_ptr<JournalTray> tray = std::make_shared<JournalTray>(journal);
  SettingsFile settings;

  // With `tray_menu` the tray icon exists as the set-up leaves it; without, the set-up makes it.
  explicit ProgramSetup(bool tray_menu = true) {
    fakes.stores = settings.stores;
    fakes.tray = tray;
    platform::fake::install_fakes(app, fakes);
    app.manage(std::make_shared<dictation::Dictation>(mivona::Clock::system(), threads.spawner()));
    app.manage(std::make_shared<pipeline::Pipeline>());
    app.manage(std::make_shared<history::History>());
    set_model(model::ModelStatus::ready());
    setup::install(app);
    if (tray_menu) {
      EXPECT_TRUE(app.run_on_main([&] { (void)tray::create(app, *tray); }));
      app.flush();
    }
  }
  ~ProgramSetup() {
    // As the program's exit does: the text-field hint's thread calls into the app, so it ends
    // before the app object goes.
    hint::end(app);
    threads.join_all();
    app.flush();
    app.state<dictation::Dictation>().shutdown();
  }

  void set_model(const model::ModelStatus& status) { app.manage(std::make_shared<model::Model>(status)); }

  // A dictation runs (or no longer does), as the controller's phase says.
  void set_dictating(bool on) { dictation::Probe::set_recording(app.state<dictation::Dictation>(), on); }

  // The journal's lines that start with one of the prefixes.
  std::vector<std::string> recorded(const std::vector<std::string>& prefixes = {"tray ", "info ", "warning "}) {
    std::vector<std::string> out;
    for (const auto& l : journal.lines())
      for (const auto& p : prefixes)
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          break;
        }
    return out;
  }
  // The set-up's steps in order, by name.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& l : recorded({"debug set-up: "})) out.push_back(l.substr(std::string("debug set-up: ").size()));
    return out;
  }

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

}  // namespace program_setup_test
