#include "core/cleanup.hpp"

#include "core/settings.hpp"

namespace cleanup {

mivona::Json CleanupStatus::to_json() const {
  mivona::Json j{{"available", available}};
  if (reason) j["reason"] = *reason;
  return j;
}

CleanupStatus status(App&) { return {false, "clean-up isn't available here"}; }

std::vector<std::string> routes(App&) { return {}; }

std::string off_reason(App& app) {
  if (settings::load(app).cleanup == settings::CleanupMode::Off) return "turned off in Settings";
  if (auto reason = status(app).reason) return *reason;
  return "no model available";
}

mivona::Json Context::to_json() const {
  mivona::Json j = mivona::Json::object();
  if (app) j["app"] = *app;
  if (window) j["window"] = *window;
  if (before) j["before"] = *before;
  if (after) j["after"] = *after;
  if (vocabulary) j["vocabulary"] = *vocabulary;
  return j;
}

void prewarm(App&) {}

namespace imp {
std::optional<Context> read(App&) { return std::nullopt; }
}  // namespace imp

}  // namespace cleanup
