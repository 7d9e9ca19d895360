// Start-up of the main program: builds the generated configuration on a thread of its own,
// makes the application object from it, registers the desktop facilities, the shared state
// objects and the command table, and runs the event loop, handing its ready, exit and reopen
// events to the set-up (core/setup.hpp). Everything after the configuration runs on the main
// thread.
#pragma once

#include <chrono>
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

namespace lib {

struct Launch {
  std::vector<std::string> args;  // argv, the program name first
  // The configuration builder (config::inner in the program).
  std::function<mivona::Result<config::Context>()> build_context;
  // Makes the application object for the configuration.
  std::function<std::unique_ptr<platform::App>(const config::Context&)> make_app;
  // Installs the desktop facilities in the application's record (the Linux list in the
  // program, the fakes in tests) on the main thread once the toolkit is up, before the set-up
  // runs. May be empty: every facility is then absent.
  std::function<void(platform::App&, const config::Context&)> install_facilities;
  // Where the speech model's files come from; none: the published model.
  std::optional<model::Source> model_source;
};

// How long the task runtime's threads get to finish once the event loop has ended.
inline constexpr std::chrono::milliseconds kExitDrain{1000};

// Runs the program and returns its exit status. A failing configuration build prints a
// message on standard error and ends the process with status 101.
// The application object is never torn down: once the exit path has run, work on other
// threads (a model being loaded, a request, the accessibility thread) may still hold it, so
// the caller ends the process with the status right away (main.cpp: std::_Exit) instead of
// running destructors under those threads.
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
