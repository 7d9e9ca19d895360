// The IBus back end: the engine "mivona" served to the IBus daemon, whose focused instance
// carries the active input controller. Preedit is shown underlined with the cursor at its end
// in the mode that makes the toolkit commit it itself when the focus leaves or the application
// resets the field; commits go through the engine; key presses reach the controller and pass
// on to the application untouched.
//
// Threads: the thread of the default GLib main context.
#pragma once

#include <glib.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/error.hpp"
#include "base/json.hpp"
#include "input_controller.hpp"
#include "platform/client/client.hpp"

namespace mivona_ime::ibus {

// One-shot timers on the default main context.
class GlibTimers : public Timers {
 public:
  ~GlibTimers() override;
  Id after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(Id id) override;

 private:
  Id next_ = 1;
  std::map<Id, guint> sources_;
};

class Engines {
 public:
  Engines(Timers& timers, InputController::Broadcast broadcast);
  ~Engines();
  // Connects to the daemon, serves the engine and registers the component described by
  // `component` (an IBus component file) with `icon`; `exec` is this program's command line,
  // kept in the registration. Quits `loop` when the daemon goes away.
  mivona::Status start(const std::filesystem::path& component, const std::filesystem::path& icon,
                       const std::string& exec, GMainLoop* loop);
  // The controller of the focused field; null when no field has the focus.
  InputController* active();
};

}  // namespace mivona_ime::ibus
