// The screen as the indicator and the hint see it, without a display: the fake application
// with its "indicator" window and monitors set by the test, every desktop facility faked
// (another program's accessibility tree, the window list), a finished set-up and the dictation
// state, so that a test can put a dictation in progress or not.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/dictation.hpp"
#include "core/indicator.hpp"
#include "core/model.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "tests/unit/dictation_probe.hpp"
#include "tests/unit/stores_support.hpp"

namespace testing_screen {

using platform::Monitor;
using platform::Rect;
using platform::accessibility::ElementRef;
using platform::accessibility::Role;
using platform::accessibility::TextRange;
using platform::accessibility::fake::FakeElement;

inline constexpr int32_t kEditorPid = 4242;

// A monitor whose work area leaves a 27-point panel at its top.
inline Monitor monitor(std::string name, Rect frame, double scale = 1, bool primary = false) {
  return Monitor{std::move(name), frame, Rect{frame.x, frame.y + 27, frame.width, frame.height - 27}, scale, primary};
}

struct Screen : ::testing::Test {
  stores_test::TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  platform::fake::Fakes fakes;
  ElementRef editor, editor_window;

  void SetUp() override {
    fakes = platform::fake::install_fakes(app);
    app.manage(std::make_shared<model::Model>(model::ModelStatus::ready()));
    setup::install(app);
    settings::Settings s;
    s.onboarded = true;
    s.migrated = settings::MIGRATIONS;
    s.shortcut = "Control+Alt+KeyD";
    ASSERT_TRUE(settings::save(app, s));
    app.manage(std::make_shared<dictation::Dictation>());
    indicator::imp::reset_placement();
    indicator::LIVE = false;

    FakeElement a;
    a.role = Role::application;
    a.name = "Editor";
    a.pid = kEditorPid;
    editor = fakes.accessibility->add(a);
    FakeElement w;
    w.role = Role::window;
    w.extents = Rect{2100, 100, 800, 600};
    editor_window = fakes.accessibility->add(w, editor);
  }
  void TearDown() override {
    dictation::Probe::set_recording(dict(), false);
    indicator::LIVE = false;
  }

  dictation::Dictation& dict() { return app.state<dictation::Dictation>(); }
  void dictating(bool on) { dictation::Probe::set_recording(dict(), on); }

  // A focused single-line field of the editor whose caret (after the first character) stands
  // at `caret`; a password field when asked.
  ElementRef focus_field(Rect caret, Role role = Role::text_field) {
    FakeElement f;
    f.role = role;
    f.text = "x";
    f.selection = TextRange{1, 1};
    f.range_bounds = {{{0, 1}, Rect{caret.x - 8, caret.y, 8, caret.height}}};
    f.extents = Rect{caret.x - 20, caret.y - 4, 300, caret.height + 8};
    f.states.focused = f.states.editable = f.states.showing = f.states.visible = f.states.enabled = true;
    f.pid = kEditorPid;
    auto ref = fakes.accessibility->add(f, editor_window);
    fakes.accessibility->set_focused(ref);
    fakes.accessibility->set_active_window(editor_window);
    return ref;
  }

  platform::fake::FakeWindow& window() { return static_cast<platform::fake::FakeWindow&>(*app.window("indicator")); }
  std::vector<std::string> window_calls() { return window().calls(); }
  // The indicator's own events, as "<event> <payload>".
  std::vector<std::string> page_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.target == "indicator") out.push_back(e.event + " " + e.payload.dump());
    return out;
  }
};

}  // namespace testing_screen
