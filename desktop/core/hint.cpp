/*
 * Decides, turn by turn, whether the dictation hint is on screen and where. The wake loop calls
 * `turn`, which checks in order for a running dictation, the setting and the set-up, a focused
 * field, the settling time and a place to show the hint. Its answer is how long the loop may
 * sleep; none means until `wake`. `Watcher` carries the state from one turn to the next.
 */
#include "core/hint.hpp"


#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/wake_loop.hpp"
#include "core/dictation.hpp"
#include "core/indicator.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"

namespace hint {
namespace {

auto logger() { return mivona::log::target("hint"); }

// Forgetting the field makes a return to it settle anew. The window is hidden only when the
// watcher itself had shown the hint.
void stop_showing(platform::App& app, imp::Watcher& w) {
  w.field.reset();
  if (w.visible) indicator::hide_hint(app);
  w.shown_here = false;
  w.visible = false;
}

std::string describe(const std::optional<ScreenRect>& r) {
  if (!r) return "none";
  return fmt::format("{},{} {}x{}", r->x, r->y, r->width, r->height);
}

}  // namespace

namespace imp {

std::optional<std::chrono::milliseconds> turn(platform::App& app, Watcher& w, std::chrono::steady_clock::time_point now) {
  if (dictation::is_active(app)) {
    // The dictation owns the window now and hides it when it ends.
    w.field.reset();
    w.shown_here = false;
    // Cleared without hiding, so that a later stop_showing doesn't hide a window the dictation is
    // using.
    w.visible = false;
    return kTurn;
  }
  if (!settings::load(app).dictation_hint || !setup::complete(app)) {
    stop_showing(app, w);
    return std::nullopt;
  }

  std::optional<caret::FocusedField> focused = caret::imp::focused_field(app);
  if (!focused) {
    if (auto woken = caret::imp::wake_frontmost_app(app, w.woken)) {
      logger()->debug("hint: no text field in {}; asked it to turn on accessibility", woken->second);
      w.woken.insert(woken->first);
    }
    stop_showing(app, w);
    return std::nullopt;
  }

  if (w.field && *w.field == focused->element) {
    if (w.shown_here) return std::nullopt;  // the hint doesn't follow the caret inside one field
  } else {
    logger()->debug("hint: focus moved to a text field (caret {})", describe(focused->caret));
    w.field = focused->element;
    w.seen = now;
    w.shown_here = false;
  }
  // Woken 150 ms after the field was first seen, this asks for a turn in 250 ms. Rounding up keeps
  // that turn from coming a fraction early.
  if (const auto rested = now - w.seen; rested < kSettle) {
    w.shown_here = false;
    return std::chrono::ceil<std::chrono::milliseconds>(kSettle - rested);
  }
  std::optional<ScreenRect> anchor = focused->caret;
  if (!anchor) anchor = caret::imp::caret(app);
  if (!anchor) anchor = caret::imp::window(app);
  if (!anchor) {
    w.shown_here = false;
    return kTurn;  // nothing tells when one appears
  }
  indicator::show_hint(app, *anchor);
  w.shown_here = true;
  w.visible = true;
  return std::nullopt;
}

}  // namespace imp

namespace {

// The watcher thread, kept among the application's shared state: it goes with the application.
struct Watch {
  // Declared before the loop, which is therefore destroyed first: its turns use the watcher and
  // the clock.
  imp::Watcher watcher;  // the watcher thread's own
  std::shared_ptr<mivona::Clock> clock = mivona::Clock::system();
  mivona::WakeLoop loop;
  explicit Watch(platform::App& app) : loop(kGather, [this, &app] { return imp::turn(app, watcher, clock->now()); }) {}
};

}  // namespace

void start(platform::App& app) { app.manage(std::make_shared<Watch>(app)); }

void wake(platform::App& app) {
  if (auto* w = app.try_state<Watch>()) w->loop.wake();
}

void end(platform::App& app) {
  if (auto* w = app.try_state<Watch>()) w->loop.stop();
}

}  // namespace hint
