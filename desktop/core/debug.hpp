// The debug event log: the latest 500 entries of what dictations, recordings and the engine
// page did, kept in memory only while capture is on, and streamed to the "debug" window.
// push/event/events run on any thread; set runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace debug {

inline constexpr size_t kLimit = 500;

struct DebugEvent {
  uint64_t at = 0;  // ms since the Unix epoch
  std::string kind;
  std::string label;
  std::optional<std::string> detail;  // an empty detail is stored as absent
  std::optional<uint64_t> duration_ms;
};
mivona::Json to_json(const DebugEvent& e);

// The shared state: the ring and the capture flag. The flag is read without the mutex, so a
// push that races a switch-off may land just after the ring was emptied; the next switch-off
// clears it.
struct Debug {
  std::atomic<bool> capture{false};
  std::mutex mutex;
  std::deque<DebugEvent> ring;
};

// Switches capture on (shows and focuses the debug window) or off (empties the ring, hides
// the window); the tray's check item follows. Returns `on`.
bool set(platform::App& app, bool on);
void push(platform::App& app, uint64_t at, std::optional<uint64_t> duration_ms, std::string kind,
          std::string label, std::optional<std::string> detail);
// Stamps the current time and pushes without a duration.
void event(platform::App& app, std::string kind, std::string label, std::optional<std::string> detail = std::nullopt);
// A copy of the ring, oldest first.
std::vector<DebugEvent> events(platform::App& app);

uint64_t now_ms();

void register_commands(commands::Table& table);  // get_debug_events

}  // namespace debug
