// A recordings store on fakes with its commands registered, debug capture on and one
// recording's folder; commands are called as a window would call them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "core/commands.hpp"
#include "core/debug.hpp"
#include "core/recording_commands.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"

namespace stores_test {

struct RecordingCommands {
  // Declared before the application, whose paths are built from it, and so removed after it.
  TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  commands::Table table;
  std::string id;

  explicit RecordingCommands(std::string recording) : id(std::move(recording)) {
    platform::fake::install_fakes(app);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
    auto d = std::make_shared<debug::Debug>();
    // Set before the state is registered, so the commands find capture on from the first call.
    d->capture = true;
    app.manage(d);
    recording_commands::register_commands(table);
    // Makes the folder alone; a test that needs a record or tracks writes them into it.
    std::filesystem::create_directories(dir());
  }
  // Lets whatever still waits on the fake clock go on before the members are destroyed.
  ~RecordingCommands() { clock->release(); }

  std::filesystem::path dir() const { return data.path() / "recordings" / id; }

  // Runs the command on the application's main thread and blocks until it's answered, with no time
  // limit here. The window is passed on as the caller, so one test can call the same command from
  // different windows.
  platform::Responder::Answer call(const std::string& name, const std::string& window, mivona::Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, window, std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
};

}  // namespace stores_test
