/*
 * Handlers that turn page requests into settings changes, plus the table entries that make them
 * callable. Each handler decodes its arguments from the Call, works on the App and answers with a
 * Reply. Nothing is kept between calls: the stored record is loaded afresh each time, and the two
 * handlers that write go through settings::update. Both of those apply shortcuts and the login
 * item to the system before storing, and refresh the tray only once the write has succeeded.
 */
#include "core/settings_commands.hpp"

#include "base/log.hpp"
#include "core/analytics.hpp"
#include "core/app_window.hpp"
#include "core/commands.hpp"
#include "core/hint.hpp"
#include "core/settings.hpp"
#include "core/recording_sessions.hpp"
#include "core/setup.hpp"
#include "core/shortcuts.hpp"
#include "core/tray.hpp"
#include "core/vocabulary.hpp"

namespace settings_commands {
namespace {

using commands::Call;
using commands::ErrorForm;
using commands::Reply;
using mivona::Json;
using platform::App;

auto logger() { return mivona::log::target("settings"); }

Json to_json(const settings::Settings& s) {
  Json j;
  settings::to_json(j, s);
  return j;
}

void refresh_tray(App& app) {
  tray::update(app, dictation::Status::idle());
  tray::refresh_recording(app, recording_sessions::status(app));
}

Reply get_settings(Call& call) { return Reply::json(to_json(settings::load(call.app()))); }

Reply save_settings(Call& call) {
  // The page has to send the whole record: read_settings fills a missing key with its default, so
  // a record without "shortcut" would be saved with "Alt+Space", whatever was stored before.
  auto decoded = call.record<settings::Settings>("settings", [](const Json& j) { return settings::read_settings(j); });
  if (!decoded) return Reply::error(decoded.error().outer());
  settings::Settings next = std::move(*decoded);
  App& app = call.app();
  // Loaded before anything changes, as it serves both as the bindings to fall back on and as the
  // base for the comparisons below.
  const settings::Settings old = settings::load(app);

  // The new shortcuts first: a save whose shortcut can't be had changes nothing, and the old
  // shortcuts work again.
  if (auto r = shortcuts::replace_shortcuts(app, shortcuts::bindings_of(next), shortcuts::bindings_of(old)); !r)
    return Reply::error(fmt::format("Couldn't use {}: {}", tray::shortcut_label(next.shortcut), r.error().outer()));

  // A login item that can't be changed is reported, and the rest of the record is saved with
  // the login item as it stands, so that later saves don't all fail on it again.
  std::optional<std::string> login_failure;
  if (next.launch_at_login != old.launch_at_login) {
    if (auto r = shortcuts::set_launch_at_login(app, next.launch_at_login); !r) {
      login_failure = r.error().full();
      // Example: stored false, requested true, system refuses. The record is stored with false,
      // the other new values are kept, and the reply at the end carries the failure.
      next.launch_at_login = old.launch_at_login;
    }
  }
  if (next.appearance != old.appearance) app_window::apply_appearance(app, settings::name(next.appearance));
  analytics::SHARING = next.share_usage;
  // Keep this outside the update callback: update holds settings::WRITING there, and the lock
  // order puts vocabulary::LOCK first.
  vocabulary::edited(app, next.custom_words);

  auto stored = settings::update(app, [&](settings::Settings& s) {
    // These two fields come from the record read under the lock, not from the page. A page sending
    // migrated 0 over a stored 1 leaves it at 1, so the migration isn't run again.
    const bool onboarded = s.onboarded;
    const uint32_t migrated = s.migrated;
    s = next;
    s.onboarded = onboarded;
    s.migrated = migrated;
  });
  if (!stored) {
    // The reply has room for one error and the store's goes first, so the login item's is logged
    // here.
    if (login_failure) logger()->warn("couldn't change the login item: {}", *login_failure);
    return Reply::error(stored.error().outer());
  }
  refresh_tray(app);
  if (next.dictation_hint != old.dictation_hint) hint::wake(app);
  if (login_failure) return Reply::error(*login_failure);
  return Reply::null();
}

Reply finish_onboarding(Call& call) {
  COMMAND_ARG(bool, launch_at_login, call, "launchAtLogin");
  COMMAND_ARG(std::string, shortcut, call, "shortcut");
  App& app = call.app();
  const settings::Settings old = settings::load(app);
  if (shortcut != old.shortcut) {
    // Starts from the stored bindings so that only the dictation shortcut differs.
    shortcuts::Bindings next = shortcuts::bindings_of(old);
    next.shortcut = shortcut;
    // A refused shortcut leaves the ones that worked before in place.
    if (auto r = shortcuts::replace_shortcuts(app, next, shortcuts::bindings_of(old)); !r)
      return Reply::error(fmt::format("Couldn't use that shortcut: {}", r.error().outer()));
  }
  // Unlike in save_settings, a failure here ends the command before onboarded is set.
  if (auto r = shortcuts::set_launch_at_login(app, launch_at_login); !r) return Reply::error(r.error().full());
  auto stored = settings::update(app, [&](settings::Settings& s) {
    s.shortcut = shortcut;
    s.launch_at_login = launch_at_login;
    s.onboarded = true;
  });
  if (!stored) return Reply::error(stored.error().outer());
  analytics::send("onboarding finished", Json{{"launch_at_login", launch_at_login}});
  tray::update(app, dictation::Status::idle());
  // The set-up record's complete flag depends on onboarded, so it is worked out again after the
  // write.
  setup::refresh(app);
  return Reply::null();
}

Reply check_shortcut(Call& call) {
  COMMAND_ARG(std::string, accelerator, call, "accelerator");
  auto owner = shortcuts::conflict(call.app(), accelerator);
  return owner ? Reply::json(*owner) : Reply::null();
}

Reply suspend_shortcut(Call& call) {
  if (auto r = shortcuts::suspend(call.app()); !r) return Reply::error(r.error(), ErrorForm::outer);
  return Reply::null();
}

Reply resume_shortcut(Call& call) {
  // Reads the record as stored now, so a shortcut saved while suspended is the one registered.
  if (auto r = shortcuts::register_shortcuts(call.app(), settings::load(call.app())); !r)
    return Reply::error(r.error(), ErrorForm::outer);
  return Reply::null();
}

}  // namespace

void register_commands(commands::Table& table) {
  using commands::Runs;
  table.add({"get_settings", {"main", "debug"}, Runs::sync, get_settings});
  table.add({"save_settings", {"main"}, Runs::sync, save_settings});
  table.add({"finish_onboarding", {"main"}, Runs::sync, finish_onboarding});
  table.add({"check_shortcut", {"main"}, Runs::sync, check_shortcut});
  table.add({"suspend_shortcut", {"main"}, Runs::sync, suspend_shortcut});
  table.add({"resume_shortcut", {"main"}, Runs::sync, resume_shortcut});
}

}  // namespace settings_commands
