/*
 * Reports permission states and asks for access through the platform's facilities, and registers
 * the commands that expose this. A missing permissions facility never reads as a grant: the
 * microphone is then undetermined and accessibility untrusted. Asking for the microphone goes
 * another way, through the sound host instead of the permissions facility.
 */
#include "core/permissions.hpp"

#include "core/commands.hpp"
#include "platform/launcher/launcher.hpp"
#include "platform/microphone/microphone.hpp"

namespace permissions {

std::string_view name(Access a) {
  switch (a) {
    case Access::undetermined: return "undetermined";
    case Access::denied: return "denied";
    case Access::granted: return "granted";
  }
  // Reached only by a value outside the enumerators, so the function still returns a valid name.
  return "undetermined";
}

Access microphone(platform::App& app) {
  auto p = app.facility<platform::permissions::SystemPermissions>();
  return p ? p->microphone() : Access::undetermined;
}

bool accessibility_trusted(platform::App& app) {
  auto p = app.facility<platform::permissions::SystemPermissions>();
  return p && p->accessibility_trusted(false);
}

bool request_accessibility(platform::App& app) {
  auto p = app.facility<platform::permissions::SystemPermissions>();
  if (!p) return false;
  // The check keeps a trust already given from being reset. The call after it passes true, which
  // is what brings up the prompt.
  if (!p->accessibility_trusted(false)) p->reset_accessibility();
  return p->accessibility_trusted(true);
}

Access request_microphone(platform::App& app) {
  auto host = app.facility<platform::microphone::Host>();
  // A missing sound host counts as denied, just like a host without an input device.
  return host && host->default_input_device() ? Access::granted : Access::denied;
}

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;
  table.add({"open_privacy_settings", {"main"}, commands::Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, pane, c, "pane");
               // Any value other than "microphone" selects the accessibility pane, so a misspelt
               // name opens that one and gives no error.
               auto which = pane == "microphone" ? platform::launcher::SettingsPane::privacy_microphone
                                                 : platform::launcher::SettingsPane::privacy_accessibility;
               // Answers null whether or not the panel could be opened.
               if (auto l = c.app().facility<platform::launcher::Launcher>()) (void)l->open_settings(which);
               return Reply::null();
             }});
  table.add({"request_accessibility", {"main"}, commands::Runs::sync,
             [](Call& c) { return Reply::json(request_accessibility(c.app())); }});
  table.add({"request_microphone", {"main"}, commands::Runs::async, [](Call& c) {
               platform::App& app = c.app();
               // The query can block on the sound server, so it runs on the blocking pool.
               // Capturing `app` by reference is fine because the result is awaited here.
               Access access = app.runtime().run_blocking([&app] { return request_microphone(app); });
               return Reply::json(std::string(name(access)));
             }});
}

}  // namespace permissions
