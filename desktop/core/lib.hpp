// Start-up of the main program: builds the generated configuration on a thread of its own,
// makes the application object from it, registers the desktop facilities, the shared state
// objects and the command table, and runs the event loop, handing its ready, exit and reopen
// events to the set-up (core/setup.hpp). Everything after the configuration runs on the main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "core/commands.hpp"
#include "core/model.hpp"
#include "core/setup.hpp"
#include "platform/app/app.hpp"
#include "platform/microphone/microphone.hpp"
#include "platform/tray/tray.hpp"
#include "platform/sound/sound.hpp"

namespace lib {

// The desktop back ends the core runs on (the program's Linux ones, or fakes in tests).
struct Backends {
  setup::Plugins plugins;  // global shortcuts, login item, launcher, permissions, shell
  std::shared_ptr<platform::microphone::Host> microphone;
  std::shared_ptr<platform::sound::Player> sounds;
  std::shared_ptr<platform::tray::Tray> tray;  // none: the set-up runs without a tray icon
  std::optional<model::Source> model_source;   // none: the published model
};

struct Launch {
  std::vector<std::string> args;  // argv, the program name first
  // The configuration builder (config::inner in the program).
  std::function<mivona::Result<config::Context>()> build_context;
  // Makes the application object for the configuration.
  std::function<std::unique_ptr<platform::App>(const config::Context&)> make_app;
  // Makes the back ends for the application object; none when empty.
  std::function<Backends(platform::App&, const config::Context&)> make_backends;
  // Registers the platform plug-ins (shell, shortcuts, store, ...) with the new application
  // object, before the shared state objects and the command table. May be empty.
  std::function<void(platform::App&)> plugins;
  // Installs the desktop facilities (clipboard, synthetic keys, accessibility, window list) on
  // the main thread once the toolkit is up, before the set-up runs. May be empty.
  std::function<void(platform::App&)> facilities;
};

// The program's command line, registered as a shared state object before the loop runs.
struct LaunchArgs {
  std::vector<std::string> args;
  bool background = false;  // started at login with `--background`
};

// Runs the program and returns its exit status. A failing configuration build prints a
// message on standard error and ends the process with status 101.
int run(Launch launch);

// Runs build on a thread with an 8 MiB stack and waits for it; a failure (or an exception
// such as lack of memory) comes back as an error.
mivona::Result<config::Context> build_on_config_thread(const std::function<mivona::Result<config::Context>()>& build);

// Every module's commands, in one table.
commands::Table command_table();

// The run-loop events, on the main thread.
void on_ready(platform::App& app);
void on_exit(platform::App& app);
void on_reopen(platform::App& app);

}  // namespace lib
