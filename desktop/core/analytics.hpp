// Usage analytics: the process-wide permission to share usage events (the shareUsage
// setting) and the sending of an event.
//
// Nothing sends usage events from this system yet: `start` does nothing beyond what the flag
// needs, and `send` drops the event with a debug line.
//
// Threads: any.
#pragma once

#include <atomic>
#include <string_view>

#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace analytics {

// True while usage sharing is allowed; save_settings keeps it in step with shareUsage.
extern std::atomic<bool> SHARING;

// Reads the analytics identity and starts the launch report; returns at once, never fails.
void start(platform::App& app);

// Sends one event with its properties; returns at once and reports nothing.
void send(std::string_view event, const mivona::Json& properties);

}  // namespace analytics
