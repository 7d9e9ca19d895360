// The user's account on the web service: the client every service call is made with (base
// address, user agent, time limit), the one rule that turns a reply into a JSON value or a
// failure, the signed-in user's record; the saved session (its token in the desktop's
// keyring), the user cached for this run, the account status the pages show and the event
// `account`, sign-in with an e-mailed code, sign-out, and the check of the saved session at
// start-up.
//
//   http::Request req{.method = "GET", .url = account::api_url() + "/user"};
//   req.headers.push_back(account::bearer(token));
//   auto reply = account::fetch(account::client(), req);   // JSON, or a failure
//   if (!reply) if (auto* e = account::api_error(reply.error())) ... e->status ...
//
// The token lives in the keyring and nowhere else: never in a file, a log line, an error
// text or an event. On a desktop without a keyring a sign-in still works, and the session is
// held in memory for this run only; the status says so (`thisRunOnly`).
//
// Threads: service calls block the calling thread (a task of the runtime) for up to the
// client's time limit and keep no state; status, remember and sign_out any (the sync commands
// run them on the main thread); send_code, verify_code and start's check on the task runtime.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/http.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace account {

using mivona::Error;
using mivona::Json;
using mivona::Result;

// Where the token is kept in the keyring.
inline constexpr std::string_view kKeyringService = "io.mivona.desktop";
inline constexpr std::string_view kKeyringAccount = "session";

inline constexpr std::string_view kWrongCode = "That code didn't work. Check it, or send a new one.";
inline constexpr std::string_view kNoSession = "Mivona didn't send back a session";
// A successful reply whose body isn't JSON, or passes the JSON reader's bounds.
inline constexpr std::string_view kUnreadableReply = "Mivona sent back a reply it couldn't read";
// The service's production address, used unless MIVONA_API_URL says otherwise.
inline constexpr std::string_view kDefaultApiUrl = "https://api.mivona.io";
inline constexpr std::string_view kUserAgent = "Mivona-Desktop/0.2.0";

// A service call answered with a status outside 200-299. Rides on the failure's error
// (`api_error` finds it); the error's text is `message` alone.
struct ApiError {
  uint16_t status = 0;
  std::string message;  // the text shown to the user
};

// The signed-in user as the service reports it.
struct User {
  std::string id;
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> plan;
  bool admin = false;
};

// {"id", "email", "firstName", "plan", "admin"}, always all five, absent ones as null.
Json to_json(const User& user);

// The account status for the pages: {"state":"signedOut"}, or {"state":"signedIn","user":…}
// with the user null while it isn't known, and "thisRunOnly": true when the session is held
// in memory because this desktop has no keyring.
struct Account {
  bool signed_in = false;
  std::optional<User> user;
  bool this_run_only = false;
};
Json to_json(const Account& account);

// Shared state: the user last fetched or set by a sign-in, and the session of this run when
// there is no keyring to keep it. Empty at every launch.
struct Session {
  std::mutex mutex;
  std::optional<User> user;
  std::optional<std::string> run_token;
};

namespace keychain {
// The saved token: a non-empty, valid UTF-8 secret, or none. Never fails: a missing item, a
// refused read, empty data and data that isn't UTF-8 all read as none.
std::optional<std::string> get(platform::App& app);
}  // namespace keychain

// Asks the service to e-mail a sign-in code to the address (trimmed; its case kept).
mivona::Status send_code(std::string_view email);

// Exchanges the code for a session: fetches the user with the new token, saves the token,
// remembers the user. A failure leaves no token behind.
Result<User> verify_code(platform::App& app, std::string_view email, std::string_view code);

// Tells analytics, replaces the cached user and emits `account` to every window.
void remember(platform::App& app, const std::optional<User>& user);

// The status, read afresh from the keyring.
Account status(platform::App& app);

// Removes the saved session (a missing one counts as removed) and emits {"state":"signedOut"}.
// A keyring that refuses the removal fails, and nothing changes.
mivona::Status sign_out(platform::App& app);

// From the "data" object of GET /user; missing or mistyped members give empty values.
User user_from_api(const Json& data);

// MIVONA_API_URL when it is set (used as it stands), else kDefaultApiUrl; read on every
// call. Only an https address, or http to this computer, is ever reached: another override
// makes every call fail before anything is sent. An override is logged once, without its
// user name, password or query.
std::string api_url();

// The client every service operation builds afresh: user agent kUserAgent, 20 s for a whole
// request (connecting to the reply's last byte).
http::Client client();

// The header that carries a session token; marked sensitive, never logged.
http::Header bearer(std::string_view token);

// Sends a prepared request and checks its reply. No reply (network, TLS, an unusable or
// refused address, the time limit) fails with "couldn't reach Mivona" over the transport's
// error, and so does a 2xx reply whose body could not be read to its end.
Result<Json> fetch(const http::Client& client, const http::Request& request);

// The reply's body as JSON (unreadable or empty: null). A status outside 200-299 fails with
// an ApiError: the reply's top-level "error" when it is a string, else "Mivona had a problem
// ({code} {reason}). Try again in a moment."
Result<Json> check(const http::Response& reply);

// The ApiError a failure carries, or null.
const ApiError* api_error(const Error& e);

// GET {api_url}/user with the token.
Result<User> fetch_user(std::string_view token);

// Starts the check of the saved session on the task runtime and returns at once.
void start(platform::App& app);

// get_account, sign_out, send_sign_in_code, sign_in_with_code.
void register_commands(commands::Table& table);

namespace imp {

// The address as a code is asked for: white space trimmed from both ends, case kept.
std::string address_for_code(std::string_view typed);
// The address as the code is verified: trimmed and lower-cased (on characters, not bytes).
std::string address_for_verify(std::string_view typed);

// The session token of a verification reply: its top-level "token" when that is a non-empty
// string, else kNoSession. An empty token would be saved as a session the keyring reads as
// signed out, so it is refused here.
Result<std::string> session_token(const Json& reply);

// A failed verification as the user sees it: a 401 (a wrong or stale code) becomes kWrongCode;
// anything else passes unchanged.
Error verify_failure(Error failure, std::optional<uint16_t> status);

// Saves the token (in the keyring, or for this run when there is none), then remembers the
// user and logs the sign-in. A keyring that refuses the write fails, and nothing is kept.
mivona::Status finish_sign_in(platform::App& app, std::string_view token, const User& user);

}  // namespace imp

}  // namespace account
