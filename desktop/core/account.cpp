/*
 * Signs a user in with an e-mailed code, keeps the session token that results and tells the pages
 * who is signed in. Service calls go through fetch, which sends a request and has check turn the
 * reply into JSON or a failure; verify_code chains that with fetch_user and imp::finish_sign_in.
 * The token sits in the keyring when one answers, else in the shared Session under its mutex, and
 * keychain::get hides the difference. A change of user ends in remember, which needs the token to
 * be saved or removed already, because it emits a status read back from that storage.
 */
#include "core/account.hpp"

#include <cstdlib>
#include <mutex>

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


// Says once per value where the service calls go when the environment moves them.
void note_override(const std::string& url) {
  // Service calls may run on several task threads at once, hence the lock. Just the latest value
  // is kept, so switching from A to B and back to A logs three times.
  static std::mutex mutex;
  static std::string noted;
  std::lock_guard lock(mutex);
  if (noted == url) return;
  noted = url;
  // The check only chooses the log line. api_url returns the address either way, and the refusal
  // surfaces when a call is made.
  if (auto ok = http::check_address(url); !ok) {
    logger()->warn("account: MIVONA_API_URL refused, every service call will fail: {}", ok.error().full());
  } else {
    logger()->info("account: service calls go to {} (MIVONA_API_URL)", http::redacted(url));
  }
}

// A value that isn't an object, a missing key and a wrong type all give none, so {"id": 7} reads
// the same as {} and the caller picks the default.
std::optional<std::string> string_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The keyring when this desktop has one that answers; null means the session lives for this
// run only.
std::shared_ptr<Keyring> keyring(platform::App& app) {
  // A keyring that is present but doesn't answer counts as absent, so callers have one pointer to
  // test.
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
  // Written only when true, so the pages must read a missing member as false.
  if (account.this_run_only) j["thisRunOnly"] = true;
  return j;
}

User user_from_api(const Json& data) {
  User u;
  u.id = string_member(data, "id").value_or("");
  u.email = string_member(data, "email").value_or("");
  u.first_name = string_member(data, "first_name");
  if (data.is_object()) {
    // The plan is an object of its own: {"plan": {"type": "pro"}} gives "pro". A null plan leaves
    // the field empty, since string_member refuses anything but an object.
    if (auto plan = data.find("plan"); plan != data.end()) u.plan = string_member(*plan, "type");
  }
  // Comparing optionals makes a missing or mistyped permission plain false.
  u.admin = string_member(data, "permission") == std::optional<std::string>("admin");
  return u;
}

std::string api_url() {
  const char* env = std::getenv("MIVONA_API_URL");
  if (env == nullptr) return std::string(kDefaultApiUrl);
  std::string url(env);
  note_override(url);
  return url;
}

http::Client client() {
  http::Client c;
  c.user_agent = std::string(kUserAgent);
  c.total_timeout = std::chrono::seconds(20);
  return c;
}

http::Header bearer(std::string_view token) {
  return {"Authorization", fmt::format("Bearer {}", token), true};
}

Result<Json> check(const http::Response& reply) {
  // The body is parsed before the status is looked at, because a failure reply can carry its
  // message as JSON too. An unreadable body matters only for a 2xx status: a 502 with an HTML page
  // leaves value null and falls through to the general text, "Mivona had a problem (502 Bad
  // Gateway). ..."
  Json value;  // null
  std::optional<Error> unreadable;
  if (!reply.body.empty()) {
    if (auto parsed = mivona::parse_json(reply.body)) value = std::move(*parsed);
    else unreadable = std::move(parsed).error();
  }
  if (reply.status >= 200 && reply.status <= 299) {
    // A reply cut short can't be told apart from a different answer: it is no answer at all.
    if (reply.cut_short) return Error(*reply.cut_short).context("couldn't reach Mivona");
    // Nor can a body that isn't JSON (a proxy's page, a reply past the reader's bounds): read
    // as null it would show as an empty list or an empty account. An empty body is still null.
    if (unreadable) {
      logger()->warn("account: Mivona's reply couldn't be read: {}", unreadable->full());
      return Error(std::string(kUnreadableReply));
    }
    return value;
  }
  ApiError e;
  e.status = static_cast<uint16_t>(reply.status);
  if (auto message = string_member(value, "error")) {
    e.message = *message;
  } else {
    std::string_view reason = http::reason_phrase(reply.status);
    e.message = fmt::format("Mivona had a problem ({} {}). Try again in a moment.", reply.status,
                            reason.empty() ? std::string_view("<unknown status code>") : reason);
  }
  // The message is needed twice, as the error's own text and inside the ApiError, so it is copied
  // before e is moved away.
  std::string text = e.message;
  return Error(std::move(text)).attach(std::move(e));
}

const ApiError* api_error(const Error& e) { return e.detail<ApiError>(); }

Result<Json> fetch(const http::Client& client, const http::Request& request) {
  auto reply = http::send(client, request);
  // The transport's error is flattened to text, with no ApiError attached. That is how callers
  // tell "no reply" from a reply with a bad status.
  if (!reply) return Error(reply.error().full()).context("couldn't reach Mivona");
  return check(*reply);
}

Result<User> fetch_user(std::string_view token) {
  http::Request request;
  request.url = api_url() + "/user";
  request.headers.push_back(bearer(token));
  auto reply = fetch(client(), request);
  if (!reply) return std::move(reply).error();
  // Points into reply, which outlives its use here; contains is tested first so that indexing
  // never inserts a member.
  const Json* data = reply->is_object() && reply->contains("data") ? &(*reply)["data"] : nullptr;
  return user_from_api(data ? *data : Json());
}

namespace keychain {

std::optional<std::string> get(platform::App& app) {
  std::optional<std::string> token;
  if (auto k = keyring(app)) {
    // Two layers to unwrap: the read itself may fail, and a read that works may find no item. Both
    // leave token empty.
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
  // The order of the tests matters: get_ref throws on a value that isn't a string.
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) return Error(std::string(kNoSession));
  return token->get<std::string>();
}

Error verify_failure(Error failure, std::optional<uint16_t> status) {
  // An empty status, meaning no reply came, never equals 401, so a network failure keeps its own
  // text.
  if (status == 401) return Error(std::string(kWrongCode));
  return failure;
}

mivona::Status finish_sign_in(platform::App& app, std::string_view token, const User& user) {
  if (auto k = keyring(app)) {
    // Returning here skips remember, so the cached user and the pages stay as they were.
    if (auto r = k->write(kKeyringService, kKeyringAccount, token); !r) return r;
  } else {
    Session& s = session(app);
    std::lock_guard l(s.mutex);
    s.run_token = std::string(token);
  }
  // Called after the lock above is released: remember takes the same mutex, which isn't recursive.
  remember(app, user);
  logger()->info("account: signed in");
  return mivona::ok();
}

}  // namespace imp

void remember(platform::App& app, const std::optional<User>& user) {
  analytics::identify(user);
  {
    // The inner block ends the lock before status below takes the mutex again.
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
  // The status is signed in as soon as a token exists; the user may still be missing until start's
  // check or a sign-in has filled the cache.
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
    // Reached only once the keyring has let go of its item. The token of this run is cleared in
    // either case, so neither place keeps one.
    Session& s = session(app);
    std::lock_guard l(s.mutex);
    s.run_token.reset();
  }
  remember(app, std::nullopt);
  logger()->info("account: signed out");
  return mivona::ok();
}

mivona::Status send_code(std::string_view email) {
  http::Request request{.method = "POST", .url = api_url() + "/auth/otp/send"};
  http::set_json_body(request, Json{{"email", imp::address_for_code(email)}});
  auto reply = fetch(client(), request);
  if (!reply) return std::move(reply).error();
  return mivona::ok();
}

Result<User> verify_code(platform::App& app, std::string_view email, std::string_view code) {
  http::Request request{.method = "POST", .url = api_url() + "/auth/otp/verify"};
  Json body = Json::object();  // keys in ascending order
  body["email"] = imp::address_for_verify(email);
  body["otp"] = std::string(mivona::text::trim(code));
  http::set_json_body(request, body);
  auto reply = fetch(client(), request);
  if (!reply) {
    // e points into reply's error, so the status is copied out before that error is moved.
    const ApiError* e = api_error(reply.error());
    std::optional<uint16_t> status = e ? std::optional<uint16_t>(e->status) : std::nullopt;
    return imp::verify_failure(std::move(reply).error(), status);
  }
  auto token = imp::session_token(*reply);
  if (!token) return std::move(token).error();
  // The user first: a token that can't fetch its user is never saved.
  auto user = fetch_user(*token);
  if (!user) return std::move(user).error();
  if (auto saved = imp::finish_sign_in(app, *token, *user); !saved) return std::move(saved).error();
  return std::move(*user);
}

void start(platform::App& app) {
  // The task holds app by reference, so app must outlive the task.
  app.runtime().spawn([&app] {
    auto token = keychain::get(app);
    if (!token) return;
    auto user = fetch_user(*token);
    if (user) {
      remember(app, *user);
      return;
    }
    // Only a 401 ends the session. A timeout or a 500 says nothing about the token, so it stays
    // saved for the next launch.
    if (const ApiError* e = api_error(user.error()); e && e->status == 401) {
      logger()->info("account: the saved session was rejected; signing out");
      (void)sign_out(app);
      return;
    }
    logger()->warn("account: couldn't check the session: {}", user.error().full());
  });
}

void register_commands(commands::Table& table) {
  // The commands that call the service run async, since a call can block for the client's whole
  // time limit; the sync ones touch only the keyring and memory.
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
