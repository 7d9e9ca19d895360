#include "core/updates.hpp"

#include "base/log.hpp"

namespace updates {

mivona::Json UpdateStatus::to_json() const {
  switch (state) {
    case State::unavailable: return mivona::Json{{"state", "unavailable"}};
    case State::idle: return mivona::Json{{"state", "idle"}};
    case State::checking: return mivona::Json{{"state", "checking"}};
    case State::up_to_date: return mivona::Json{{"state", "upToDate"}};
    case State::downloading: return mivona::Json{{"state", "downloading"}, {"version", version}};
    case State::ready: return mivona::Json{{"state", "ready"}, {"version", version}};
    case State::failed: return mivona::Json{{"state", "failed"}, {"message", message}};
  }
  return mivona::Json{{"state", "unavailable"}};
}

namespace imp {

namespace {
auto logger() { return mivona::log::target("updates"); }
}  // namespace

void start(platform::App&) { logger()->info("this build doesn't update itself"); }

std::optional<UpdateStatus> current(platform::App&) { return std::nullopt; }

void check(platform::App&) { logger()->info("update check skipped: this build doesn't update itself"); }

void restart(platform::App&) { logger()->debug("restart skipped: no update is ready here"); }

}  // namespace imp
}  // namespace updates
