// Start-up of the main program: the set-up step that runs once when the event loop reports
// ready (one plain call per module, in order), the run-loop events (exit, reopen), and the
// set-up status the pages and the core read to know whether dictation can work
// (`setup::SetupStatus`, its `complete` flag alone, and event `setup` when it changes).
//
// Each step logs "set-up: <step>" at debug level before it runs, so a start can be followed
// in the log. A module not built on this system yet does its honest nothing in its step.
//
// setup_app, on_exit and on_reopen run on the main thread; status, complete and refresh run on
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/ime.hpp"
#include "platform/app/app.hpp"
#include "platform/permissions/permissions.hpp"

namespace commands {
class Table;
}

namespace setup {

using mivona::Json;
using mivona::Status;
using platform::App;

// Gives the global-shortcut facility of the record its one handler
// (shortcuts::on_global_shortcut) and has the permission facility tell `refresh` of its
// changes. Called once the facilities are installed, before the set-up runs.
void install(App& app);

struct SetupStatus {
  platform::permissions::Access microphone = platform::permissions::Access::undetermined;
  platform::permissions::Access accessibility = platform::permissions::Access::denied;
  Json model;  // model::ModelStatus as its tagged JSON
  ime::ImeStatus input_method = ime::ImeStatus::unavailable;
  bool onboarded = false;
  bool complete = false;
  // Where the stored settings that couldn't be read were kept ("settingsKeptAt", left out
  // when absent). Only get_setup fills it, once (settings::take_kept_unreadable), so the main
  // window tells the user one time.
  std::optional<std::string> settings_kept_at;
};
Json to_json(const SetupStatus& s);

// Computed afresh on each call from the live permission states, the settings, the model and
// the input method (two input-method bus calls, on the main thread): for the set-up page.
SetupStatus status(App& app);

// The record's `complete` flag alone, for the hot paths (a shortcut press, the tray, the hint's
// turns): the permission states as the facility knows them (no bus call while it watches
// them), the settings and the model's state; never the input method.
bool complete(App& app);

// Something the record reads may have changed (a permission, the model's state, onboarding,
// the input method when `input_method`): the record is worked out again on the task runtime
// and sent to the main window as event `setup` when it differs from the one sent last in
// anything but its model (the page follows event `model` for that). The input method is
// asked again only when `input_method` is set, or for the first record.
void refresh(App& app, bool input_method = false);

// The set-up step. An error is fatal: the program stops with it. The tray step is skipped
// when the program runs without a tray facility.
Status setup_app(App& app);

// Run-loop events.
void on_exit(App& app);    // every running recording is stopped in full
void on_reopen(App& app);  // shows the main window

void register_commands(commands::Table& table);  // get_setup

}  // namespace setup
