#include "core/account.hpp"

#include <cstdlib>
#include <mutex>

#include "base/log.hpp"

namespace account {
namespace {

auto log() { return mivona::log::target("account"); }

// Says once per value where the service calls go when the environment moves them.
void note_override(const std::string& url) {
  static std::mutex mutex;
  static std::string noted;
  std::lock_guard lock(mutex);
  if (noted == url) return;
  noted = url;
  if (auto ok = http::check_address(url); !ok) {
    log()->warn("account: MIVONA_API_URL refused, every service call will fail: {}", ok.error().full());
  } else {
    log()->info("account: service calls go to {} (MIVONA_API_URL)", http::redacted(url));
  }
}

std::optional<std::string> string_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json to_json(const User& user) {
  Json j = Json::object();
  j["id"] = user.id;
  j["email"] = user.email;
  j["firstName"] = user.first_name ? Json(*user.first_name) : Json(nullptr);
  j["plan"] = user.plan ? Json(*user.plan) : Json(nullptr);
  j["admin"] = user.admin;
  return j;
}

User user_from_api(const Json& data) {
  User u;
  u.id = string_member(data, "id").value_or("");
  u.email = string_member(data, "email").value_or("");
  u.first_name = string_member(data, "first_name");
  if (data.is_object()) {
    if (auto plan = data.find("plan"); plan != data.end()) u.plan = string_member(*plan, "type");
  }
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
  Json value;  // null
  if (!reply.body.empty()) {
    if (auto parsed = mivona::parse_json(reply.body)) value = std::move(*parsed);
  }
  if (reply.status >= 200 && reply.status <= 299) {
    // A reply cut short can't be told apart from a different answer: it is no answer at all.
    if (reply.cut_short) return Error(*reply.cut_short).context("couldn't reach Mivona");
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
  std::string text = e.message;
  return Error(std::move(text)).attach(std::move(e));
}

const ApiError* api_error(const Error& e) { return e.detail<ApiError>(); }

Result<Json> fetch(const http::Client& client, const http::Request& request) {
  auto reply = http::send(client, request);
  if (!reply) return Error(reply.error().full()).context("couldn't reach Mivona");
  return check(*reply);
}

Result<User> fetch_user(std::string_view token) {
  http::Request request;
  request.url = api_url() + "/user";
  request.headers.push_back(bearer(token));
  auto reply = fetch(client(), request);
  if (!reply) return std::move(reply).error();
  const Json* data = reply->is_object() && reply->contains("data") ? &(*reply)["data"] : nullptr;
  return user_from_api(data ? *data : Json());
}

void start(platform::App&) {}

}  // namespace account
