// The user's account on the web service: the client every service call is made with (base
// address, user agent, time limit), the one rule that turns a reply into a JSON value or a
// failure, and the signed-in user's record. The saved session and its check at start-up are
// not built on this system yet: `start` does nothing.
//
//   http::Request req{.method = "GET", .url = account::api_url() + "/user"};
//   req.headers.push_back(account::bearer(token));
//   auto reply = account::fetch(account::client(), req);   // JSON, or a failure
//   if (!reply) if (auto* e = account::api_error(reply.error())) ... e->status ...
//
// Calls block the calling thread (a task of the runtime) for up to the client's time limit.
// Nothing here keeps state: every call reads the base address afresh, so any thread may
// call at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/http.hpp"
#include "platform/app/app.hpp"

namespace account {

using mivona::Error;
using mivona::Json;
using mivona::Result;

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

}  // namespace account
