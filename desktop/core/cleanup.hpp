// Clean-up: the language-model pass that tidies a finished transcript (punctuation, filler
// words) before it is inserted, and whether it can run on this system.
//
// No language model runs on this system yet: `status` answers unavailable with the reason,
// and `routes` answers none, so every dictation is inserted as transcribed.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace cleanup {

using platform::App;

// Whether clean-up can run here; {"available": false, "reason": "..."} ("reason" left out
// when there is none).
struct CleanupStatus {
  bool available = false;
  std::optional<std::string> reason;
  mivona::Json to_json() const;
};

// Never fails.
CleanupStatus status(App& app);
// The clean-up routes a dictation's final result may take; empty: none.
std::vector<std::string> routes(App& app);
// Why clean-up is off: turned off in the settings, the status's reason, or no model.
std::string off_reason(App& app);

}  // namespace cleanup
