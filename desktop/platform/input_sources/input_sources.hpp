// The system's input sources as Mivona needs them: whether its input method is listed and
// enabled, which source is selected and selecting another, adding the input method to the
// user's sources, the input-method settings program, and starting or stopping the engine
// process. Sources are named by their engine names ("xkb:us::eng" for a keyboard layout,
// "mivona" for ours).
//
// Threads: the main thread (the session and the set-up hop there for every call).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace platform::input_sources {

class InputSources {
 public:
  virtual ~InputSources() = default;
  // Whether the input-method bus knows the engine: installed with the system, or registered by
  // its running process (which then holds the bus name "org.freedesktop.IBus.<engine>").
  virtual mivona::Result<bool> listed(const std::string& engine) = 0;
  // Whether the user has the engine among their input sources.
  virtual mivona::Result<bool> enabled(const std::string& engine) = 0;
  // Adds the engine to the user's input sources, keeping the ones there.
  virtual mivona::Status enable(const std::string& engine) = 0;
  // The selected source; empty when none is.
  virtual mivona::Result<std::string> current() = 0;
  virtual mivona::Status select(const std::string& engine) = 0;
  virtual bool is_keyboard_layout(const std::string& engine) const = 0;
  // Starts the engine program, detached from this process; never through a shell.
  virtual mivona::Status start_engine(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
  // Ends process `pid`, only when it runs `program` (the file at that path, or one that was
  // replaced there since it started).
  virtual mivona::Status stop_engine(pid_t pid, const std::filesystem::path& program) = 0;
  // Opens the settings where the user adds an input method to their input sources: the
  // desktop's own where it lists the input methods there, else the input-method framework's.
  // Fails when there are none.
  virtual mivona::Status open_settings() = 0;
  // Waits, at most `limit`, until the focused application has the input focus back: while a
  // key of one of this program's global shortcuts is held, the X server's grab takes it from
  // the application (GTK gives up its input context's focus, and the IBus daemon focuses a
  // stand-in context of its own that belongs to no field). False when the limit passed first.
  // Any thread but the main one.
  virtual bool wait_for_focus_back(std::chrono::milliseconds limit) = 0;
};

}  // namespace platform::input_sources
