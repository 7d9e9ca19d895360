#include "core/indicator.hpp"

#include <cmath>
#include <mutex>

#include "base/wake_loop.hpp"
#include "core/commands.hpp"
#include "core/settings.hpp"

namespace indicator {

std::atomic<bool> LIVE{false};

namespace {

using namespace std::chrono_literals;
using platform::Rect;

// How long the follow thread lets a burst of focus events gather.
constexpr auto kFollowGather = 30ms;

// Which showing of a failure the window belongs to; any other change of the window moves it on,
// so a failure's late hide leaves a later showing alone.
std::atomic<uint64_t> SHOWING{0};

std::mutex PLACEMENT_MUTEX;
Placement PLACEMENT;  // guarded by PLACEMENT_MUTEX

// What the page was last told, for a page that loads after it was sent (indicator_state).
// Kept and sent under one lock, so the order of the events is the order of the record.
std::mutex TOLD_MUTEX;
mivona::Json TOLD = Update{"idle", std::nullopt}.to_json();  // guarded by TOLD_MUTEX

platform::Window* window_of(App& app) { return app.window("indicator"); }

void emit(App& app, Update update) {
  std::lock_guard l(TOLD_MUTEX);
  TOLD = update.to_json();
  app.emit_to("indicator", "indicator", TOLD);
}

std::optional<Rect> anchor_rect(const caret::Location& anchor) {
  if (auto* c = std::get_if<caret::Caret>(&anchor)) return c->rect;
  if (auto* w = std::get_if<caret::Window>(&anchor)) return w->rect;
  return std::nullopt;
}

// The caret, else the frontmost window of another program, else nothing.
caret::Location current_anchor(App& app) { return caret::locate(app); }

}  // namespace

mivona::Json Update::to_json() const {
  mivona::Json j = mivona::Json::object();
  j["state"] = state;
  if (shortcut) j["shortcut"] = *shortcut;
  if (message) j["message"] = *message;
  return j;
}

namespace imp {

std::vector<Rect> work_areas(const std::vector<platform::Monitor>& monitors) {
  std::vector<Rect> out;
  for (const auto& m : monitors)
    if (m.primary) out.push_back(m.work_area);
  for (const auto& m : monitors)
    if (!m.primary) out.push_back(m.work_area);
  return out;
}

std::optional<Rect> choose_area(const std::vector<Rect>& areas, const std::optional<Rect>& anchor) {
  if (areas.empty()) return std::nullopt;
  if (anchor) {
    const double cx = anchor->x + anchor->width / 2, cy = anchor->y + anchor->height / 2;
    for (const Rect& a : areas)
      if (a.x <= cx && cx < a.x + a.width && a.y <= cy && cy < a.y + a.height) return a;
  }
  return areas.front();
}

double fit_width(double width) {
  if (!(width >= kMinWidth)) width = kMinWidth;  // NaN counts as the smallest
  if (width > kMaxWidth) width = kMaxWidth;
  return std::ceil(width);
}

Placement placement() {
  std::lock_guard l(PLACEMENT_MUTEX);
  return PLACEMENT;
}

void reset_placement() {
  {
    std::lock_guard l(PLACEMENT_MUTEX);
    PLACEMENT = Placement{};
  }
  std::lock_guard l(TOLD_MUTEX);
  TOLD = Update{"idle", std::nullopt}.to_json();
}

void follow_turn(App& app, std::optional<caret::Frontmost>& last) {
  std::optional<caret::Frontmost> now = caret::imp::frontmost(app);
  if (!now) return;  // nothing readable: keep the last reading
  // The title alone is not compared: it changes as documents and tabs do.
  const bool changed = !last || last->pid != now->pid || last->focused != now->focused;
  if (!changed) return;
  last = std::move(now);
  if (!dictation::is_active(app)) return;
  if (platform::Window* w = window_of(app)) place(app, *w, current_anchor(app));
}

}  // namespace imp

void place(App& app, platform::Window& window, const caret::Location& anchor) {
  std::optional<Rect> at = anchor_rect(anchor);
  // Programs that tell nothing of their caret or windows: the user is most likely working on
  // the display the pointer is on.
  if (!at) {
    if (auto p = app.pointer()) at = Rect{p->x, p->y, 0, 0};
  }
  std::optional<Rect> area = imp::choose_area(imp::work_areas(app.monitors()), at);
  if (!area) return;  // no display information: the window stays where it was
  std::lock_guard l(PLACEMENT_MUTEX);
  PLACEMENT.x = area->x + area->width / 2;
  PLACEMENT.y = area->y + area->height - kBottomMargin - kHeight;
  PLACEMENT.placed = true;
  window.set_size(PLACEMENT.width, kHeight);
  window.set_position(PLACEMENT.x - PLACEMENT.width / 2, PLACEMENT.y);
}

void fit(App& app, double width) {
  platform::Window* w = window_of(app);
  if (!w) return;
  const double fitted = imp::fit_width(width);
  std::lock_guard l(PLACEMENT_MUTEX);
  // Once placed, the window already has the stored width.
  if (PLACEMENT.placed && fitted == PLACEMENT.width) return;
  PLACEMENT.width = fitted;
  if (!PLACEMENT.placed) return;
  w->set_size(fitted, kHeight);
  w->set_position(PLACEMENT.x - fitted / 2, PLACEMENT.y);
}

void show(App& app) {
  platform::Window* w = window_of(app);
  if (!w) return;
  ++SHOWING;
  emit(app, Update{"recording", std::nullopt});
  const bool active = dictation::is_active(app);
  LIVE = active;
  place(app, *w, current_anchor(app));
  if (active) w->show();  // declared unfocusable: the focus stays in the user's program
}

void update(App& app, const dictation::Status& status) {
  platform::Window* w = window_of(app);
  if (!w) return;
  using State = dictation::Status::State;
  if (status.ends()) {
    ++SHOWING;
    LIVE = false;
    emit(app, Update{"idle", std::nullopt});
    w->hide();
  } else if (status.state == State::transcribing) {
    emit(app, Update{"transcribing", std::nullopt});
  }
}

void show_failure(App& app, const std::string& message) {
  platform::Window* w = window_of(app);
  if (!w) return;
  const uint64_t showing = ++SHOWING;
  emit(app, Update{"error", std::nullopt, message});
  place(app, *w, current_anchor(app));
  w->show();  // declared unfocusable: the focus stays in the user's program
  app.runtime().after(kFailureShown, [&app, showing] {
    if (SHOWING != showing) return;
    platform::Window* w = window_of(app);
    if (!w || dictation::is_active(app)) return;
    emit(app, Update{"idle", std::nullopt});
    w->hide();
  });
}

void anchor_to_line(App& app, const Rect& line) {
  if (platform::Window* w = window_of(app)) place(app, *w, caret::Caret{line});
}

void show_hint(App& app, const Rect& anchor) {
  platform::Window* w = window_of(app);
  if (!w || dictation::is_active(app)) return;
  std::string shortcut = settings::load(app).shortcut;
  ++SHOWING;
  emit(app, Update{"hint", shortcut.empty() ? std::nullopt : std::optional(shortcut)});
  place(app, *w, caret::Caret{anchor});
  w->show();
}

void hide_hint(App& app) {
  platform::Window* w = window_of(app);
  if (!w || dictation::is_active(app)) return;
  w->hide();
}

namespace {

// The follow thread, kept among the application's shared state: it goes with the application.
struct Follow {
  std::optional<caret::Frontmost> last;  // the follow thread's own
  mivona::WakeLoop loop;
  explicit Follow(App& app)
      : loop(kFollowGather, [this, &app] {
          imp::follow_turn(app, last);
          return std::nullopt;
        }) {}
};

}  // namespace

void init(App& app) { app.manage(std::make_shared<Follow>(app)); }

void focus_moved(App& app) {
  if (auto* f = app.try_state<Follow>()) f->loop.wake();
}

void end(App& app) {
  if (auto* f = app.try_state<Follow>()) f->loop.stop();
}

void register_commands(commands::Table& table) {
  table.add({"indicator_fit", {"indicator"}, commands::Runs::sync, [](commands::Call& c) {
               COMMAND_ARG(double, width, c, "width");
               fit(c.app(), width);
               return commands::Reply::null();
             }});
  table.add({"indicator_state", {"indicator"}, commands::Runs::sync, [](commands::Call&) {
               std::lock_guard l(TOLD_MUTEX);
               return commands::Reply::json(TOLD);
             }});
}

}  // namespace indicator
