#include "core/account.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/analytics.hpp"
#include "core/commands.hpp"
#include "platform/keyring/keyring.hpp"

namespace account {
namespace {

using commands::Call;
using commands::ErrorForm;
using commands::Reply;
using platform::keyring::Keyring;

auto logger() { return mivona::log::target("account"); }

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The keyring when this desktop has one that answers; null means the session lives for this
// run only.
std::shared_ptr<Keyring> keyring(platform::App& app) {
  auto k = app.facility<Keyring>();
  return k && k->available() ? k : nullptr;
}

Session& session(platform::App& app) { return app.state<Session>(); }

}  // namespace

Json to_json(const User& user) {
  Json j = Json::object();
  j["id"] = user.id;
  j["email"] = user.email;
  j["firstName"] = optional_text(user.first_name);
  j["plan"] = optional_text(user.plan);
  j["admin"] = user.admin;
  return j;
}

Json to_json(const Account& account) {
  Json j = Json::object();
  if (!account.signed_in) {
    j["state"] = "signedOut";
    return j;
  }
  j["state"] = "signedIn";
  j["user"] = account.user ? to_json(*account.user) : Json(nullptr);
  if (account.this_run_only) j["thisRunOnly"] = true;
  return j;
}

namespace keychain {

std::optional<std::string> get(platform::App& app) {
  std::optional<std::string> token;
  if (auto k = keyring(app)) {
    if (auto r = k->read(kKeyringService, kKeyringAccount); r && *r) token = std::move(**r);
  } else if (Session* s = app.try_state<Session>()) {
    std::lock_guard l(s->mutex);
    token = s->run_token;
  }
  if (!token || token->empty() || !mivona::text::is_valid_utf8(*token)) return std::nullopt;
  return token;
}

}  // namespace keychain

namespace imp {

std::string address_for_code(std::string_view typed) { return std::string(mivona::text::trim(typed)); }

std::string address_for_verify(std::string_view typed) {
  return mivona::text::to_lower(mivona::text::trim(typed));
}

Result<std::string> session_token(const Json& reply) {
  const Json* token = reply.is_object() && reply.contains("token") ? &reply.at("token") : nullptr;
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) return Error(std::string(kNoSession));
  return token->get<std::string>();
}

Error verify_failure(Error failure, std::optional<uint16_t> status) {
  if (status == 401) return Error(std::string(kWrongCode));
  return failure;
}

mivona::Status finish_sign_in(platform::App& app, std::string_view token, const User& user) {
  if (auto k = keyring(app)) {
    if (auto r = k->write(kKeyringService, kKeyringAccount, token); !r) return r;
  } else {
    Session& s = session(app);
    std::lock_guard l(s.mutex);
    s.run_token = std::string(token);
  }
  remember(app, user);
  logger()->info("account: signed in");
  return mivona::ok();
}

}  // namespace imp

void remember(platform::App& app, const std::optional<User>& user) {
  analytics::identify(user);
  {
    Session& s = session(app);
    std::lock_guard l(s.mutex);
    s.user = user;
  }
  app.emit_all("account", to_json(status(app)));
}

Account status(platform::App& app) {
  Account a;
  auto token = keychain::get(app);
  if (!token) return a;
  a.signed_in = true;
  a.this_run_only = keyring(app) == nullptr;
  if (Session* s = app.try_state<Session>()) {
    std::lock_guard l(s->mutex);
    a.user = s->user;
  }
  return a;
}

mivona::Status sign_out(platform::App& app) {
  if (auto k = keyring(app)) {
    if (auto r = k->remove(kKeyringService, kKeyringAccount); !r) return r;
  }
  {
    Session& s = session(app);
    std::lock_guard l(s.mutex);
    s.run_token.reset();
  }
  remember(app, std::nullopt);
  logger()->info("account: signed out");
  return mivona::ok();
}

mivona::Status send_code(std::string_view email) {
  (void)imp::address_for_code(email);
  return Error("the service can't be reached from this build yet");
}

Result<User> verify_code(platform::App&, std::string_view email, std::string_view code) {
  (void)imp::address_for_verify(email);
  (void)mivona::text::trim(code);
  return Error("the service can't be reached from this build yet");
}

void start(platform::App&) {}

void register_commands(commands::Table& table) {
  table.add({"get_account", {"main"}, commands::Runs::sync,
             [](Call& call) { return Reply::json(to_json(status(call.app()))); }});
  table.add({"sign_out", {"main"}, commands::Runs::sync, [](Call& call) {
               if (auto r = sign_out(call.app()); !r) return Reply::error(r.error(), ErrorForm::outer);
               return Reply::null();
             }});
  table.add({"send_sign_in_code", {"main"}, commands::Runs::async, [](Call& call) {
               COMMAND_ARG(std::string, email, call, "email");
               if (auto r = send_code(email); !r) return Reply::error(r.error(), ErrorForm::full);
               return Reply::null();
             }});
  table.add({"sign_in_with_code", {"main"}, commands::Runs::async, [](Call& call) {
               COMMAND_ARG(std::string, email, call, "email");
               COMMAND_ARG(std::string, code, call, "code");
               auto user = verify_code(call.app(), email, code);
               if (!user) return Reply::error(user.error(), ErrorForm::full);
               return Reply::json(to_json(*user));
             }});
}

}  // namespace account
