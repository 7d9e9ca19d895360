/*
 * Records debug entries while capture is on and mirrors them to the debug window. An entry goes
 * from event, which stamps the time, through push into the ring of the app's Debug state, and then
 * out as JSON. The window can fetch the earlier entries with get_debug_events; both routes use
 * to_json, so entries look the same either way. Without a Debug state, push does nothing and
 * events returns an empty list.
 */
#include "core/debug.hpp"

#include <chrono>

#include "core/commands.hpp"
#include "core/tray.hpp"

namespace debug {

mivona::Json to_json(const DebugEvent& e) {
  mivona::Json j = mivona::Json::object();
  j["at"] = e.at;
  j["kind"] = e.kind;
  j["label"] = e.label;
  j["detail"] = e.detail ? mivona::Json(*e.detail) : mivona::Json(nullptr);
  // An absent duration leaves the key out, whereas an absent detail is sent as null.
  if (e.duration_ms) j["durationMs"] = *e.duration_ms;
  return j;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool set(platform::App& app, bool on) {
  auto* d = app.try_state<Debug>();
  if (d) {
    d->capture = on;
    if (!on) {
      std::lock_guard l(d->mutex);
      d->ring.clear();
    }
  }
  if (platform::Window* w = app.window("debug")) {
    if (on) {
      w->show();
      w->set_focus();
    } else {
      w->hide();
    }
  }
  tray::set_debug_checked(app, on);
  return on;
}

void push(platform::App& app, uint64_t at, std::optional<uint64_t> duration_ms, std::string kind, std::string label,
          std::optional<std::string> detail) {
  auto* d = app.try_state<Debug>();
  if (!d || !d->capture) return;
  if (detail && detail->empty()) detail.reset();
  DebugEvent e{at, std::move(kind), std::move(label), std::move(detail), duration_ms};
  // Built before e is moved into the ring, which takes its strings.
  mivona::Json payload = to_json(e);
  {
    std::lock_guard l(d->mutex);
    if (d->ring.size() >= kLimit) d->ring.pop_front();
    d->ring.push_back(std::move(e));
  }
  // Sent after the mutex is released, so a slow window doesn't hold up other pushes.
  app.emit_to("debug", "debug-event", payload);
}

void event(platform::App& app, std::string kind, std::string label, std::optional<std::string> detail) {
  push(app, now_ms(), std::nullopt, std::move(kind), std::move(label), std::move(detail));
}

std::vector<DebugEvent> events(platform::App& app) {
  auto* d = app.try_state<Debug>();
  if (!d) return {};
  std::lock_guard l(d->mutex);
  return {d->ring.begin(), d->ring.end()};
}

void register_commands(commands::Table& table) {
  table.add({"get_debug_events", {"debug"}, commands::Runs::sync, [](commands::Call& c) {
               mivona::Json list = mivona::Json::array();
               for (const auto& e : events(c.app())) list.push_back(to_json(e));
               return commands::Reply::json(std::move(list));
             }});
}

}  // namespace debug
