/*
 * Asks the main thread to add the engine, then polls the status from the calling thread and shows
 * the main window only once it reads enabled.
 */
#include "core/ime_setup.hpp"

#include "core/app_window.hpp"
#include "core/ime.hpp"
#include "platform/input_sources/input_sources.hpp"

namespace ime_setup {

using namespace std::chrono_literals;

mivona::Status enable(platform::App& app) {
  if (ime::imp::status(app) == ime::ImeStatus::enabled) return mivona::ok();
  auto sources = app.facility<platform::input_sources::InputSources>();
  if (!sources) return mivona::Error("this desktop has no input sources");
  auto added = app.run_on_main([&] { return sources->enable(std::string(ime::imp::kEngine)); });
  // Two results are nested: the outer one fails when the main-thread call itself does, the inner
  // one when adding the source does.
  if (!added) return std::move(added).error();
  if (!*added) return std::move(*added).error().context("couldn't add Mivona Dictation to the input sources");

  auto* endpoint = app.try_state<ime::imp::Endpoint>();
  auto clock = endpoint && endpoint->clock ? endpoint->clock : mivona::Clock::system();
  const auto start = clock->now();
  while (ime::imp::status(app) != ime::ImeStatus::enabled) {
    // A sleep that returns false ends the wait early with the same error as the timeout.
    if (clock->now() - start >= 3s || !clock->sleep_for(100ms)) return mivona::Error("the system didn't enable it");
  }
  app_window::show(app);
  return mivona::ok();
}

}  // namespace ime_setup
