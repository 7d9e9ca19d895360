#include "core/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"
#include "core/account.hpp"
#include "core/analytics.hpp"
#include "core/app_window.hpp"
#include "core/cleanup.hpp"
#include "core/debug.hpp"
#include "core/dictation.hpp"
#include "core/engine_commands.hpp"
#include "core/history.hpp"
#include "core/ime.hpp"
#include "core/indicator.hpp"
#include "core/meeting.hpp"
#include "core/model.hpp"
#include "core/notes.hpp"
#include "core/permissions.hpp"
#include "core/pipeline.hpp"
#include "core/save_file.hpp"
#include "core/recording_commands.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "core/settings_commands.hpp"
#include "core/updates.hpp"
#include "core/voices.hpp"

namespace lib {
namespace {

constexpr size_t kConfigStack = 8u << 20;

// A module that owns commands adds its registration here.
using Registrar = void (*)(commands::Table&);
const std::vector<Registrar> kRegistrars = {
    setup::register_commands,   app_window::register_commands, permissions::register_commands,
    debug::register_commands,   model::register_commands,      history::register_commands,
    engine_commands::register_commands, voices::register_commands,  settings_commands::register_commands,
    ime::register_commands,
    save_file::register_commands,
    recording_commands::register_commands,
    analytics::register_commands,
    cleanup::register_commands,
    meeting::register_commands,
    account::register_commands,
    notes::register_commands,
    indicator::register_commands,
    updates::register_commands,
};

auto root_log() { return mivona::log::target(""); }

// The shared state objects of the modules, in their order.
void register_states(platform::App& app, const std::optional<model::Source>& model_source) {
  if (model_source) app.manage(std::make_shared<model::Source>(*model_source));
  // A dictation's short jobs (its output start, finishing with the watchdog, Escape) run on
  // the runtime's blocking pool, whose threads are kept for the next dictation: a thread of
  // their own each time left glibc's per-thread heaps behind them, dictation after dictation.
  app.manage(std::make_shared<dictation::Dictation>(
      mivona::Clock::system(), [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); }));
  app.manage(std::make_shared<debug::Debug>());
  app.manage(std::make_shared<pipeline::Pipeline>());
  app.manage(std::make_shared<cleanup::Cleanup>());
  app.manage(std::make_shared<history::History>());
  app.manage(std::make_shared<meeting::Meetings>());
  app.manage(std::make_shared<recordings::Recordings>());
  app.manage(std::make_shared<recording_sessions::Sessions>());
  app.manage(std::make_shared<account::Session>());
  app.manage(std::make_shared<notes::Sends>());
}

}  // namespace

mivona::Result<config::Context> build_on_config_thread(const std::function<mivona::Result<config::Context>()>& build) {
  struct Job {
    const std::function<mivona::Result<config::Context>()>* build;
    std::optional<mivona::Result<config::Context>> result;
  } job{&build, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* job = static_cast<Job*>(p);
        try {
          job->result.emplace((*job->build)().context("error while building Mivona"));
        } catch (const std::exception& e) {
          job->result.emplace(mivona::err("the generated context panicked during creation: {}", e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return mivona::Error::from_errno(rc, "unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) return mivona::Error("the generated context panicked during creation");
  return std::move(*job.result);
}

commands::Table command_table() {
  commands::Table table;
  for (Registrar r : kRegistrars) r(table);
  return table;
}

void on_ready(platform::App& app) {
  if (auto r = setup::setup_app(app); !r) {
    // A failed set-up (the application menu, the tray, a thread) stops the program.
    root_log()->error("error while running Mivona's set-up: {:#}", r.error());
    std::fprintf(stderr, "mivona-desktop: error while running Mivona's set-up: %s\n", r.error().full().c_str());
    std::fflush(stderr);
    app.exit(1);
  }
}

void on_exit(platform::App& app) { setup::on_exit(app); }

void on_reopen(platform::App& app) { setup::on_reopen(app); }

int run(Launch launch) {
  // First of all, so that every later step's log records and crashes are covered; kept for
  // the life of the process.
  static const analytics::CrashReportsGuard crash_reports = analytics::init_crash_reports();
  auto context = build_on_config_thread(launch.build_context);
  if (!context) {
    std::fprintf(stderr, "mivona-desktop: %s\n", context.error().full().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  std::unique_ptr<platform::App> app = launch.make_app(*context);

  app->manage(std::make_shared<app_window::ProcessArgs>(app_window::ProcessArgs{launch.args}));
  {
    updates::imp::Build build;
    build.version = context->app.version;
    build.pubkey = context->plugins["updater"].value("pubkey", "");
    build.download_base = context->update_base;
    build.ca_file = context->update_ca_file;
    build.args = launch.args;
    app->manage(std::make_shared<updates::imp::Build>(std::move(build)));
  }

  register_states(*app, launch.model_source);

  auto table = std::make_shared<const commands::Table>(command_table());
  platform::App* handle = app.get();
  app->set_command_handler([handle, table](platform::Invocation inv) { table->handle(*handle, std::move(inv)); });
  app->set_window_event_handler([handle](platform::Window& window, platform::WindowEvent event) {
    if (event == platform::WindowEvent::close_requested)
      app_window::on_window_event(*handle, window, app_window::WindowEvent::close_requested);
  });

  int status = app->run([handle, context = std::move(*context),
                          install = std::move(launch.install_facilities)](platform::RunEvent event) {
    switch (event) {
      case platform::RunEvent::ready:
        if (install) install(*handle, context);
        setup::install(*handle);
        on_ready(*handle);
        break;
      case platform::RunEvent::exit: on_exit(*handle); break;
      case platform::RunEvent::reopen: on_reopen(*handle); break;
    }
  });
  mivona::log::target("")->info("exiting with status {}", status);
  // Task threads finish their queue, for a short while: the exit path has woken every wait,
  // so only work that can't be woken is still at it then, and the process ends without it.
  // The application itself is kept alive on purpose (see lib.hpp): threads still at work use
  // it until the process ends.
  app->runtime().shutdown(kExitDrain);
  static_cast<void>(app.release());
  return status;
}

}  // namespace lib
