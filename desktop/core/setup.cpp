#include "core/setup.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/quitting.hpp"
#include "core/account.hpp"
#include "core/analytics.hpp"
#include "core/app_window.hpp"
#include "core/cleanup.hpp"
#include "core/commands.hpp"
#include "core/dictation.hpp"
#include "core/hint.hpp"
#include "core/indicator.hpp"
#include "core/meeting.hpp"
#include "core/model.hpp"
#include "core/permissions.hpp"
#include "core/recording_media.hpp"
#include "core/recording_sessions.hpp"
#include "core/settings.hpp"
#include "core/shortcuts.hpp"
#include "core/source.hpp"
#include "core/tray.hpp"
#include "core/updates.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shortcuts/shortcuts.hpp"
#include "platform/tray/tray.hpp"

namespace setup {
namespace {

auto log() { return mivona::log::target(""); }

// One step of the set-up: logged by name so a start can be followed in the log.
void step(const char* name) { log()->debug("set-up: {}", name); }

// A detached plain thread; failing to create one is fatal for the set-up.
Status detached(const char* what, std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return mivona::Error(e.what()).context(fmt::format("couldn't start the {} thread", what));
  }
  return mivona::ok();
}

// What `refresh` sent last, and the input method's state it last read.
struct Sent {
  std::mutex mutex;  // held while a record is worked out and sent, so records go out in order
  std::optional<ime::ImeStatus> input_method;
  Json last;  // the record sent last, without its model
};

bool model_ready_enough(App& app) {
  auto* m = app.try_state<model::Model>();
  if (!m) return false;
  auto state = m->status().state;
  return state == model::ModelStatus::State::loading || state == model::ModelStatus::State::ready;
}

// The record from the given input-method state; everything else read live.
SetupStatus status_with(App& app, ime::ImeStatus input_method) {
  SetupStatus s;
  s.microphone = permissions::microphone(app);
  s.accessibility = permissions::accessibility_trusted(app) ? permissions::Access::granted : permissions::Access::denied;
  s.onboarded = settings::load(app).onboarded;
  s.complete = s.microphone == permissions::Access::granted && s.accessibility == permissions::Access::granted &&
               s.onboarded && model_ready_enough(app);
  s.model = model::status_json(app);
  s.input_method = input_method;
  return s;
}

void send_if_changed(App& app, bool input_method) {
  auto* sent = app.try_state<Sent>();
  if (!sent) return;
  std::lock_guard lock(sent->mutex);
  if (input_method || !sent->input_method) sent->input_method = ime::imp::status(app);
  Json record = to_json(status_with(app, *sent->input_method));
  Json key = record;
  key.erase("model");
  if (key == sent->last) return;
  sent->last = std::move(key);
  app.emit_to("main", "setup", record);
}

}  // namespace

void install(App& app) {
  if (auto keys = app.facility<platform::shortcuts::GlobalShortcuts>()) {
    keys->set_handler([&app](platform::shortcuts::HotKey key, platform::shortcuts::KeyState state) {
      shortcuts::on_global_shortcut(app, key, state);
    });
  }
  app.manage(std::make_shared<shortcuts::CancelState>());
  app.manage(std::make_shared<Sent>());
  if (auto p = app.facility<platform::permissions::SystemPermissions>()) p->on_change([&app] { refresh(app); });
  // The hint and the indicator's follow thread look again whenever the desktop tells of a focus
  // change, and sleep otherwise.
  if (auto a = app.facility<platform::accessibility::Accessibility>()) {
    a->on_focus_change([&app] {
      hint::wake(app);
      indicator::focus_moved(app);
    });
  }
}

void refresh(App& app, bool input_method) {
  hint::wake(app);  // the set-up's complete flag may have changed
  if (!app.try_state<Sent>()) return;
  app.runtime().spawn([&app, input_method] { send_if_changed(app, input_method); });
}

Json to_json(const SetupStatus& s) {
  Json j = Json::object();
  j["microphone"] = std::string(permissions::name(s.microphone));
  j["accessibility"] = std::string(permissions::name(s.accessibility));
  j["model"] = s.model;
  j["inputMethod"] = std::string(ime::name(s.input_method));
  j["onboarded"] = s.onboarded;
  j["complete"] = s.complete;
  mivona::put_optional(j, "settingsKeptAt", s.settings_kept_at);
  return j;
}

SetupStatus status(App& app) { return status_with(app, ime::imp::status(app)); }

bool complete(App& app) {
  return permissions::microphone(app) == permissions::Access::granted && permissions::accessibility_trusted(app) &&
         model_ready_enough(app) && settings::load(app).onboarded;
}

Status setup_app(App& app) {
  auto shell = app.facility<platform::shell::Shell>();

  step("activation policy");
  if (shell) shell->set_presence(platform::shell::Presence::accessory);

  step("application menu");
  auto bar = app_window::menu(app);
  if (!bar) return std::move(bar).error();
  if (shell) {
    MIVONA_TRY_CTX(shell->set_menu(*bar, [&app](const std::string& id) { app_window::on_menu_event(app, id); }),
                   "couldn't set the application menu");
  }

  step("speech model");
  // A model state already registered (a start-up test's) is left as it is.
  if (!app.try_state<model::Model>()) {
    auto* source = app.try_state<model::Source>();
    if (source) log()->info("speech model files come from {}", source->base_url);
    model::check(app, source ? *source : model::default_source());
  }

  step("settings: first run, migration, transcribe shortcut");
  settings::first_run(app);

  step("appearance");
  settings::Settings record = settings::load(app);
  app_window::apply_appearance(app, settings::name(record.appearance));

  step("shortcuts");
  if (auto r = shortcuts::register_shortcuts(app, shortcuts::bindings_of(record)); !r)
    log()->warn("couldn't register the shortcuts: {}", r.error());

  // A recording the program didn't get to stop (it crashed) is listed with finished headers.
  recording_sessions::repair_unfinished(app);

  // Without a tray facility (a desktop with no status area) the program runs without an icon.
  if (auto facility = app.facility<platform::tray::Tray>()) {
    step("tray");
    MIVONA_TRY_CTX(tray::create(app, *facility), "couldn't create the tray");
    tray::update(app, dictation::Status::idle());
    tray::refresh_recording(app, recording_sessions::status(app));
  } else {
    log()->debug("set-up: tray (no tray on this desktop)");
  }

  step("update cycle");
  updates::imp::start(app);
  step("analytics");
  analytics::start(app);
  step("account");
  account::start(app);
  step("meeting detection");
  meeting::start(app);

  step("input method");
  // Copying, starting and registering the input method waits on files, a process and the
  // input-method bus (seconds, on a busy machine): a task of the runtime, with every bus call
  // hopping back here, so the pages load meanwhile. (A task rather than blocking work: the
  // runtime's task threads end before the application object does, and at the exit its hops
  // answer at once.) The main window hears the outcome.
  app.runtime().spawn([&app] {
    if (auto r = ime::imp::install(app); !r) {
      log()->warn("input method unavailable: {:#}", r.error());
    } else if (settings::load(app).keep_input_method && ime::imp::take_over(app)) {
      log()->debug("selected Mivona as the input source");
    }
    refresh(app, true);
  });

  step("indicator");
  indicator::init(app);
  step("hint");
  hint::start(app);

  step("main window title");
  if (platform::Window* w = app.window("main")) w->set_title("Mivona");

  // The engine page's window is built offscreen by the toolkit, so it keeps running at full
  // speed while hidden; nothing is left to do for it here.
  step("engine web view");

  step("device description");
  MIVONA_TRY_CTX(detached("device description", [] { source::warm(); }), "set-up failed");

  step("quit handling");
  app_window::keep_menu_bar_app_on_quit(app);

  step("clean-up status");
  // A task of the runtime rather than a detached thread: it reads the application's state,
  // and the runtime's task threads end before the application object does.
  app.runtime().spawn([&app] { (void)cleanup::status(app); });

  step("main window");
  if (!(complete(app) && app_window::launched_in_background(app))) app_window::show(app);

  step("login item");
  if (settings::load(app).launch_at_login) {
    if (auto r = shortcuts::set_launch_at_login(app, true); !r)
      log()->warn("couldn't update the login item: {}", r.error().full());
  }
  // The first record for the main window, with the input method as the set-up left it.
  refresh(app, true);
  return mivona::ok();
}

void on_exit(App& app) {
  // First of all: from here on every wait, sleep and request of the program ends promptly.
  mivona::quitting::begin();
  dictation::end_at_exit(app);
  recording_sessions::stop_all(app);
  recording_media::end_transcriptions_at_exit(app);
  meeting::end(app);
  indicator::end(app);
  hint::end(app);
}

void on_reopen(App& app) { app_window::show(app); }

void register_commands(commands::Table& table) {
  table.add({"get_setup", {"main"}, commands::Runs::sync, [](commands::Call& c) {
               SetupStatus s = status(c.app());
               if (auto kept = settings::take_kept_unreadable(c.app())) s.settings_kept_at = kept->string();
               return commands::Reply::json(to_json(s));
             }});
}

}  // namespace setup
