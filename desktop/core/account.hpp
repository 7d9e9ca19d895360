// The user's account on the web service: the saved session (its token in the desktop's
// keyring), the signed-in user cached for this run, the account status the pages show and the
// event `account`, sign-in with an e-mailed code, sign-out, and the check of the saved session
// at start-up.
//
// The token lives in the keyring and nowhere else: never in a file, a log line, an error
// text or an event. On a desktop without a keyring a sign-in still works, and the session is
// held in memory for this run only; the status says so (`thisRunOnly`).
//
// Threads: status, remember and sign_out any (the sync commands run them on the main thread);
// send_code, verify_code and start's check on the task runtime.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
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
