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

// The text around the caret sent with a clean-up request; every key is left out of JSON when
// absent. `nearby` is a wider stretch of the field's text, read for vocabulary learning only
// and never written to JSON.
struct Context {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::vector<std::string>> vocabulary;
  std::optional<std::string> nearby;
  mivona::Json to_json() const;
};

// Starts the helper ahead of a dictation's clean-up so the first request doesn't wait for it.
void prewarm(App& app);

namespace imp {
// The focused field's context; none when nothing can be read.
std::optional<Context> read(App& app);
}  // namespace imp

}  // namespace cleanup
