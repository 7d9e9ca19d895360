// Updates: the cycle that checks for a newer build, downloads it and restarts into it, and
// its status as the tray and the pages show it.
//
// This build doesn't update itself: `start` registers nothing, `current` answers none (the
// tray offers "Check for Updates…"), `check` logs that it was skipped and `restart` does
// nothing.
//
// Threads: start on the main thread (the set-up step); current on any thread; check on the
// task runtime (it may block); restart on the main thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace updates {

// Tagged by "state": "unavailable" (this build doesn't update itself), "idle", "checking",
// "upToDate", "downloading" with "version", "ready" with "version", "failed" with "message".
struct UpdateStatus {
  enum class State { unavailable, idle, checking, up_to_date, downloading, ready, failed };
  State state = State::unavailable;
  std::string version;
  std::string message;
  mivona::Json to_json() const;
};

namespace imp {

void start(platform::App& app);
// None before `start` ran.
std::optional<UpdateStatus> current(platform::App& app);
// Never fails towards its caller.
void check(platform::App& app);
// Restarts into the downloaded build, only when the status is ready.
void restart(platform::App& app);

}  // namespace imp
}  // namespace updates
