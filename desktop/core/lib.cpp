#include "core/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"

namespace lib {
namespace {

constexpr size_t kConfigStack = 8u << 20;

// A module that owns commands adds its registration here.
using Registrar = void (*)(commands::Table&);
const std::vector<Registrar> kRegistrars = {};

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
          job->result.emplace((*job->build)());
        } catch (const std::exception& e) {
          job->result.emplace(mivona::err("building the configuration failed: {}", e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return mivona::Error::from_errno(rc, "couldn't start the configuration thread");
  pthread_join(thread, nullptr);
  if (!job.result) return mivona::Error("the configuration thread gave no result");
  return std::move(*job.result);
}

commands::Table command_table() {
  commands::Table table;
  for (Registrar r : kRegistrars) r(table);
  return table;
}

void on_ready(platform::App& app) {
  // Until the set-up sequence decides, the main window opens at start.
  if (platform::Window* main = app.window("main")) main->show();
}

void on_exit(platform::App&) {}

void on_reopen(platform::App& app) {
  if (platform::Window* main = app.window("main")) main->show();
}

int run(Launch launch) {
  auto context = build_on_config_thread(launch.build_context);
  if (!context) {
    std::fprintf(stderr, "mivona-desktop: couldn't build the application configuration: %s\n",
                 context.error().full().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  std::unique_ptr<platform::App> app = launch.make_app(*context);

  auto args = std::make_shared<LaunchArgs>();
  args->args = launch.args;
  for (const auto& a : launch.args) args->background = args->background || a == "--background";
  app->manage(args);

  auto table = std::make_shared<const commands::Table>(command_table());
  platform::App* handle = app.get();
  app->set_command_handler([handle, table](platform::Invocation inv) { table->handle(*handle, std::move(inv)); });

  int status = app->run([handle](platform::RunEvent event) {
    switch (event) {
      case platform::RunEvent::ready: on_ready(*handle); break;
      case platform::RunEvent::exit: on_exit(*handle); break;
      case platform::RunEvent::reopen: on_reopen(*handle); break;
    }
  });
  mivona::log::target("")->info("exiting with status {}", status);
  return status;
}

}  // namespace lib
