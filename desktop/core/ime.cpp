#include "core/ime.hpp"

namespace ime {

namespace {
constexpr const char* kAbsent = "the input method isn't available on this system yet";
}  // namespace

std::string_view name(ImeStatus status) {
  switch (status) {
    case ImeStatus::disabled: return "disabled";
    case ImeStatus::enabled: return "enabled";
    case ImeStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

namespace imp {

ImeStatus status(App&) { return ImeStatus::unavailable; }

mivona::Status install(App&) { return mivona::Error(kAbsent); }

bool take_over(App&) { return false; }

mivona::Result<Session::Begun> Session::begin(App& app, std::function<void()> checkpoint) {
  if (auto opener = app.facility<Opener>()) return opener->begin(app, std::move(checkpoint));
  return mivona::Error(kAbsent);
}

}  // namespace imp
}  // namespace ime
