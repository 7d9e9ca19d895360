// Microphone access on this desktop: granted exactly when the sound server offers a capture
// source, never undetermined.
#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

using mivona::Json;
using platform::Responder;

// Each row is asked twice, through the registered command and by a direct call, and both must give
// the same result.
TEST(RequestMicrophone, GrantedExactlyWhenTheSoundServerOffersACaptureSource) {
  struct Case {
    const char* name;
    bool facility;
    bool device;
    const char* answer;
  };
  const Case cases[] = {
      {"a capture source", true, true, "granted"},
      {"no capture source", true, false, "denied"},
      {"no sound facility", false, false, "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeApp app;
    platform::fake::Fakes fakes;
    // A null entry stands for a desktop with no sound facility at all. It has to be set before
    // install_fakes takes the set, and the row's device flag then only picks the expected access.
    if (!c.facility) fakes.microphone = nullptr;
    else fakes.microphone->set_options({.has_device = c.device});
    platform::fake::install_fakes(app, fakes);
    commands::Table table;
    permissions::register_commands(table);
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{"request_microphone", "main", Json::object(), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    // The handler answers through the responder rather than a return value, so the test waits on
    // the reply before comparing.
    EXPECT_EQ(reply->wait(), Responder::Answer(Json(c.answer)));
    EXPECT_EQ(permissions::request_microphone(app), c.device ? platform::permissions::Access::granted
                                                             : platform::permissions::Access::denied);
  }
}

}  // namespace
