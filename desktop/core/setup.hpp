// Start-up of the main program: the set-up step that runs once when the event loop reports
// ready, the run-loop events (exit, reopen), and the set-up status the pages and the core
// read to know whether dictation can work (`setup::SetupStatus`).
//
// The set-up step calls into many neighbouring modules. The settings, the shortcuts and the
// main window are called directly; every other neighbour is a named hook in `setup::Hooks`
// that the program's wiring (core/lib.cpp) fills once that module exists. An empty hook is a
// step that is skipped and logged at debug level as "set-up: <step> (not built yet)", so the
// order and the failure rules of the whole sequence hold from the start.
//
// setup_app, on_exit and on_reopen run on the main thread; status runs on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"
#include "platform/permissions/permissions.hpp"

namespace commands {
class Table;
}

namespace setup {

using mivona::Json;
using mivona::Status;
using platform::App;

// The neighbours the start-up, the shortcut handler and the window code call, one hook per
// operation, named after the module that provides it.
struct Hooks {
  // model: model::dir / model::complete decide the first status, model::Model is registered
  // and model::warm_up starts when the files are complete.
  std::function<void(App&)> model_check;
  // model: model::Model::status as its tagged JSON ({"state": "ready"}); "missing" without it.
  std::function<Json(App&)> model_status;
  // ime: ime::imp::status as text ("enabled", "disabled", "unavailable").
  std::function<std::string(App&)> ime_status;

  // tray: the tray icon with its menu and tray::TrayMenu, then tray::update with the idle
  // status and tray::refresh_recording. A failure is fatal for the set-up.
  std::function<Status(App&)> tray;
  // tray: tray::update with the idle dictation status (after the main window closed).
  std::function<void(App&)> tray_idle;
  // tray: the "Debug Panel" check item follows debug capture.
  std::function<void(App&, bool)> tray_debug_checked;

  std::function<void(App&)> updates_start;    // updates::imp::start
  std::function<void(App&)> analytics_start;  // analytics::start
  std::function<void(App&)> account_start;    // account::start
  std::function<void(App&)> meeting_start;    // meeting::start
  // ime_setup: install, start, register and (with keepInputMethod) select the input method.
  std::function<Status(App&)> input_method;
  std::function<void(App&)> indicator_init;  // indicator::init
  std::function<void(App&)> hint_start;      // hint::start
  // The engine window's web view keeps running at full speed while hidden.
  std::function<void(App&)> engine_webview;
  std::function<void()> device_description;  // source::warm, on a thread of its own
  std::function<void(App&)> cleanup_status;   // cleanup::status, on a thread of its own

  // dictation: the controller's entry points for the dictation and cancel shortcuts.
  std::function<void(App&)> dictation_press;    // dictation::on_press
  std::function<void(App&)> dictation_release;  // dictation::on_release
  std::function<void(App&)> dictation_cancel;   // dictation::cancel
  std::function<bool(App&)> dictation_active;   // dictation::is_active
  // recordings: the transcribe shortcut's press (recordings::on_shortcut).
  std::function<void(App&)> recordings_shortcut;
  // recordings: every running recording stopped in full at exit (recordings::stop_all).
  std::function<void(App&)> recordings_stop_all;
};

// Registers the hooks with the application and gives the global-shortcut facility of the
// record its one handler (shortcuts::on_global_shortcut). Called once the facilities are
// installed, before the set-up runs.
void install(App& app, Hooks hooks);

// The hooks in force (empty ones when install hasn't run).
const Hooks& hooks(App& app);

struct SetupStatus {
  platform::permissions::Access microphone = platform::permissions::Access::undetermined;
  platform::permissions::Access accessibility = platform::permissions::Access::denied;
  Json model;               // model::ModelStatus
  std::string input_method;  // ime::ImeStatus
  bool onboarded = false;
  bool complete = false;
  // Where the stored settings that couldn't be read were kept ("settingsKeptAt", left out
  // when absent). Only get_setup fills it, once (settings::take_kept_unreadable), so the main
  // window tells the user one time.
  std::optional<std::string> settings_kept_at;
};
Json to_json(const SetupStatus& s);

// Computed afresh on each call from the live permission states, the settings and the model.
SetupStatus status(App& app);

// The set-up step. An error is fatal: the program stops with it.
Status setup_app(App& app);

// Run-loop events.
void on_exit(App& app);    // every running recording is stopped in full
void on_reopen(App& app);  // shows the main window

void register_commands(commands::Table& table);  // get_setup

}  // namespace setup
