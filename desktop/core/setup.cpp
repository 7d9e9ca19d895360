#include "core/setup.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "core/app_window.hpp"
#include "core/commands.hpp"
#include "core/permissions.hpp"
#include "core/settings.hpp"
#include "core/shortcuts.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shortcuts/shortcuts.hpp"

namespace setup {
namespace {

auto log() { return mivona::log::target(""); }

// Holds the hooks as shared state, so every module reaches them through the handle.
struct HookState {
  Hooks hooks;
};

const Hooks& empty_hooks() {
  static const Hooks h;
  return h;
}

// One step of the set-up: logged by name so a start can be followed in the log.
void step(const char* name) { log()->debug("set-up: {}", name); }
void pending(const char* name) { log()->debug("set-up: {} (not built yet)", name); }

template <class F>
void run_hook(const char* name, const F& hook, App& app) {
  if (!hook) return pending(name);
  step(name);
  hook(app);
}

// A detached plain thread; failing to create one is fatal for the set-up.
Status detached(const char* what, std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return mivona::Error(e.what()).context(fmt::format("couldn't start the {} thread", what));
  }
  return mivona::ok();
}

}  // namespace

void install(App& app, Hooks hooks) {
  if (auto keys = app.facility<platform::shortcuts::GlobalShortcuts>()) {
    keys->set_handler([&app](platform::shortcuts::HotKey key, platform::shortcuts::KeyState state) {
      shortcuts::on_global_shortcut(app, key, state);
    });
  }
  app.manage(std::make_shared<shortcuts::CancelState>());
  app.manage(std::make_shared<HookState>(HookState{std::move(hooks)}));
}

const Hooks& hooks(App& app) {
  auto* s = app.try_state<HookState>();
  return s ? s->hooks : empty_hooks();
}

Json to_json(const SetupStatus& s) {
  Json j = Json::object();
  j["microphone"] = std::string(permissions::name(s.microphone));
  j["accessibility"] = std::string(permissions::name(s.accessibility));
  j["model"] = s.model;
  j["inputMethod"] = s.input_method;
  j["onboarded"] = s.onboarded;
  j["complete"] = s.complete;
  mivona::put_optional(j, "settingsKeptAt", s.settings_kept_at);
  return j;
}

SetupStatus status(App& app) {
  const Hooks& h = hooks(app);
  auto model_status = [&] {
    Json m = h.model_status ? h.model_status(app) : Json();
    return m.is_object() ? m : Json{{"state", "missing"}};
  };
  SetupStatus s;
  s.microphone = permissions::microphone(app);
  s.accessibility = permissions::accessibility_trusted(app) ? permissions::Access::granted : permissions::Access::denied;
  s.onboarded = settings::load(app).onboarded;
  if (s.microphone == permissions::Access::granted && s.accessibility == permissions::Access::granted) {
    Json model = model_status();
    auto it = model.find("state");
    std::string state = it != model.end() && it->is_string() ? it->get<std::string>() : "";
    s.complete = (state == "loading" || state == "ready") && s.onboarded;
  }
  s.model = model_status();
  s.input_method = h.ime_status ? h.ime_status(app) : "unavailable";
  return s;
}

Status setup_app(App& app) {
  const Hooks& h = hooks(app);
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

  run_hook("speech model", h.model_check, app);

  step("settings: first run, migration, transcribe shortcut");
  settings::first_run(app, {[&app] { return shortcuts::first_free(app); },
                            [&app](const std::string& dictation) {
                              return shortcuts::first_free_transcribe(app, dictation);
                            }});

  step("appearance");
  settings::Settings record = settings::load(app);
  app_window::apply_appearance(app, settings::name(record.appearance));

  step("shortcuts");
  if (auto r = shortcuts::register_shortcuts(app, shortcuts::bindings_of(record)); !r)
    log()->warn("couldn't register the shortcuts: {}", r.error());

  if (h.tray) {
    step("tray");
    MIVONA_TRY_CTX(h.tray(app), "couldn't create the tray");
  } else {
    pending("tray");
  }

  run_hook("update cycle", h.updates_start, app);
  run_hook("analytics", h.analytics_start, app);
  run_hook("account", h.account_start, app);
  run_hook("meeting detection", h.meeting_start, app);

  if (h.input_method) {
    step("input method");
    if (auto r = h.input_method(app); !r) log()->warn("input method unavailable: {:#}", r.error());
  } else {
    pending("input method");
  }

  run_hook("indicator", h.indicator_init, app);
  run_hook("hint", h.hint_start, app);

  step("main window title");
  if (platform::Window* w = app.window("main")) w->set_title("Mivona");

  run_hook("engine web view", h.engine_webview, app);

  if (h.device_description) {
    step("device description");
    MIVONA_TRY_CTX(detached("device description", h.device_description), "set-up failed");
  } else {
    pending("device description");
  }

  step("quit handling");
  app_window::keep_menu_bar_app_on_quit(app);

  if (h.cleanup_status) {
    step("clean-up status");
    MIVONA_TRY_CTX(detached("clean-up status", [&app, probe = h.cleanup_status] { probe(app); }), "set-up failed");
  } else {
    pending("clean-up status");
  }

  step("main window");
  if (!(status(app).complete && app_window::launched_in_background(app))) app_window::show(app);

  step("login item");
  if (settings::load(app).launch_at_login) {
    if (auto r = shortcuts::set_launch_at_login(app, true); !r)
      log()->warn("couldn't update the login item: {}", r.error().full());
  }
  return mivona::ok();
}

void on_exit(App& app) {
  if (const auto& stop = hooks(app).recordings_stop_all) stop(app);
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
