#pragma once
// Runs the program's set-up step on a fake app, with fake shortcuts, desktop bindings and
// login item in place: what the stores' start-up tests need of a start.

#include <memory>
#include <vector>

#include "core/hint.hpp"
#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/autostart/fake/fake_autostart.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"

namespace setup_test {

inline mivona::Status start(platform::fake::FakeApp& app) {
  platform::Facilities& f = app.facilities();
  f.install<platform::shortcuts::GlobalShortcuts>(std::make_shared<platform::shortcuts::fake::FakeShortcuts>());
  f.install<platform::shortcuts::DesktopBindings>(
      std::make_shared<platform::shortcuts::fake::FakeDesktopBindings>(std::vector<platform::shortcuts::DesktopBinding>{}));
  f.install<platform::autostart::Autostart>(std::make_shared<platform::autostart::fake::FakeAutostart>());
  setup::install(app);
  auto started = app.run_on_main([&app] { return setup::setup_app(app); }).value();
  // These tests don't watch the text-field hint; its thread calls into the app, so it ends
  // here, as at the program's exit, rather than racing the app object's end.
  hint::end(app);
  return started;
}

}  // namespace setup_test
