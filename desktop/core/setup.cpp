#include "core/setup.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "core/app_window.hpp"
#include "core/commands.hpp"
#include "core/permissions.hpp"
#include "core/shortcuts.hpp"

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

// The fields the spine reads, at their stored defaults.
Json default_settings() {
  Json j = Json::object();
  j["shortcut"] = "Alt+Space";
  j["transcribeShortcut"] = "";
  j["launchAtLogin"] = true;
  j["appearance"] = "auto";
  j["onboarded"] = false;
  return j;
}

template <class T>
T field(const Json& j, const char* key, T fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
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

void install(App& app, Plugins plugins, Hooks hooks) {
  if (plugins.shortcuts) {
    plugins.shortcuts->set_handler([&app](platform::shortcuts::HotKey key, platform::shortcuts::KeyState state) {
      shortcuts::on_global_shortcut(app, key, state);
    });
    app.manage<platform::shortcuts::GlobalShortcuts>(plugins.shortcuts);
  }
  if (plugins.bindings) app.manage<platform::shortcuts::DesktopBindings>(plugins.bindings);
  if (plugins.autostart) app.manage<platform::autostart::Autostart>(plugins.autostart);
  if (plugins.launcher) app.manage<platform::launcher::Launcher>(plugins.launcher);
  if (plugins.permissions) app.manage<platform::permissions::SystemPermissions>(plugins.permissions);
  if (plugins.shell) app.manage<platform::shell::Shell>(plugins.shell);
  app.manage(std::make_shared<shortcuts::CancelState>());
  app.manage(std::make_shared<HookState>(HookState{std::move(hooks)}));
}

const Hooks& hooks(App& app) {
  auto* s = app.try_state<HookState>();
  return s ? s->hooks : empty_hooks();
}

Json load_settings(App& app) {
  const auto& load = hooks(app).settings.load;
  Json j = default_settings();
  if (!load) return j;
  Json stored = load(app);
  if (stored.is_object())
    for (auto& [k, v] : stored.items()) j[k] = v;
  return j;
}

Json to_json(const SetupStatus& s) {
  Json j = Json::object();
  j["microphone"] = std::string(permissions::name(s.microphone));
  j["accessibility"] = std::string(permissions::name(s.accessibility));
  j["model"] = s.model;
  j["inputMethod"] = s.input_method;
  j["onboarded"] = s.onboarded;
  j["complete"] = s.complete;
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
  s.onboarded = field<bool>(load_settings(app), "onboarded", false);
  if (s.microphone == permissions::Access::granted && s.accessibility == permissions::Access::granted) {
    std::string state = field<std::string>(model_status(), "state", "missing");
    s.complete = (state == "loading" || state == "ready") && s.onboarded;
  }
  s.model = model_status();
  s.input_method = h.ime_status ? h.ime_status(app) : "unavailable";
  return s;
}

Status setup_app(App& app) {
  const Hooks& h = hooks(app);
  const SettingsHooks& settings = h.settings;
  auto* shell = app.try_state<platform::shell::Shell>();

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

  if (settings.exist && settings.load && settings.save) {
    step("first run");
    if (!settings.exist(app)) {
      Json record = settings.load(app);
      std::string shortcut = shortcuts::first_free(app);
      record["shortcut"] = shortcut;
      log()->info("new install; dictation shortcut {}", shortcut);
      // Dropped: the next start runs this branch again.
      (void)settings.save(app, record);
    }
  } else {
    pending("first run");
  }

  if (settings.migrate) {
    step("settings migration");
    if (auto r = settings.migrate(app); !r) log()->warn("couldn't migrate the settings: {:#}", r.error());
  } else {
    pending("settings migration");
  }

  if (settings.update) {
    step("transcribe shortcut");
    if (field<std::string>(load_settings(app), "transcribeShortcut", "").empty()) {
      (void)settings.update(app, [&app](Json& record) {
        std::string chosen = shortcuts::first_free_transcribe(app, field<std::string>(record, "shortcut", ""));
        record["transcribeShortcut"] = chosen;
        log()->info("transcribe shortcut {}", chosen);
      });
    }
  } else {
    pending("transcribe shortcut");
  }

  step("appearance");
  Json record = load_settings(app);
  app_window::apply_appearance(app, field<std::string>(record, "appearance", "auto"));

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
  if (!(status(app).complete && app_window::launched_in_background())) app_window::show(app);

  step("login item");
  if (field<bool>(load_settings(app), "launchAtLogin", false)) {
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
  table.add({"get_setup", {"main"}, commands::Runs::sync,
             [](commands::Call& c) { return commands::Reply::json(to_json(status(c.app()))); }});
}

}  // namespace setup
