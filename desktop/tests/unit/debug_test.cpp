/*
 * Drives the debug log through a fake app and checks both places an entry can go: the ring read
 * back with debug::events, and the "debug-event" events the app emits. Each test builds its own
 * fixture, so no entries carry over. Apart from the first test, each turns capture on through
 * debug::set on the main thread before it adds entries.
 */
#include "core/debug.hpp"

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "program_setup_fixture.hpp"

namespace {

using program_setup_test::ProgramSetup;

struct DebugFixture : ProgramSetup {
  // Capture keeps its default here; the first test relies on that being off.
  DebugFixture() { app.manage(std::make_shared<debug::Debug>()); }
};

TEST(DebugLog, NothingIsKeptOrSentWhileCaptureIsOff) {
  DebugFixture s;
  debug::event(s.app, "dictation", "started", "detail");
  EXPECT_TRUE(debug::events(s.app).empty());
  EXPECT_TRUE(s.app.events_named("debug-event").empty());
}

TEST(DebugLog, RingKeepsTheNewest500OldestFirst) {
  DebugFixture s;
  s.on_main([&] { debug::set(s.app, true); });
  // One push more than the ring holds: "0" is dropped, leaving "1" to "500".
  for (int i = 0; i < 501; ++i) debug::push(s.app, 1000 + i, std::nullopt, "dictation", std::to_string(i), std::nullopt);
  auto all = debug::events(s.app);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().label, "1");
  EXPECT_EQ(all.back().label, "500");
  auto sent = s.app.events_named("debug-event");
  // Dropping an entry affects the ring alone, so all 501 pushes were still emitted.
  EXPECT_EQ(sent.size(), 501u);
  EXPECT_EQ(sent.back().target, "debug");
}

TEST(DebugLog, EntriesSerialiseWithNullDetailAndOptionalDuration) {
  DebugFixture s;
  s.on_main([&] { debug::set(s.app, true); });
  // An empty detail comes out as null, while an absent duration leaves out the durationMs key
  // altogether.
  debug::push(s.app, 42, std::nullopt, "context", "terms", "");
  debug::push(s.app, 43, 1250, "dictation", "Final", "hello");
  auto all = debug::events(s.app);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(debug::to_json(all[0]).dump(), R"({"at":42,"kind":"context","label":"terms","detail":null})");
  EXPECT_EQ(debug::to_json(all[1]).dump(),
            R"({"at":43,"kind":"dictation","label":"Final","detail":"hello","durationMs":1250})");
}

TEST(DebugLog, SwitchingOffEmptiesTheRingAndOnAgainStartsEmpty) {
  DebugFixture s;
  s.on_main([&] { debug::set(s.app, true); });
  EXPECT_TRUE(s.app.window("debug")->is_visible());
  debug::event(s.app, "speech", "a");
  s.on_main([&] { debug::set(s.app, false); });
  EXPECT_FALSE(s.app.window("debug")->is_visible());
  s.on_main([&] { debug::set(s.app, true); });
  // "a" was logged during the first spell of capture, so it would show here if switching off kept
  // the ring.
  EXPECT_TRUE(debug::events(s.app).empty());
  EXPECT_EQ(s.recorded({"tray "}), (std::vector<std::string>{"tray debug on", "tray debug off", "tray debug on"}));
}

TEST(DebugLog, GetDebugEventsAnswersTheRingToTheDebugWindowOnly) {
  DebugFixture s;
  commands::Table table;
  debug::register_commands(table);
  s.on_main([&] { debug::set(s.app, true); });
  debug::push(s.app, 7, std::nullopt, "meeting", "prompt", std::nullopt);
  // The reply is shared with the invocation, so it can still be waited on after the invocation is
  // moved away.
  auto ask = [&](const char* window) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{"get_debug_events", window, mivona::Json::object(), {}, reply};
    s.on_main([&] { table.handle(s.app, std::move(inv)); });
    return reply->wait();
  };
  auto a = ask("debug");
  ASSERT_EQ(a.index(), 0u);
  EXPECT_EQ(std::get<0>(a).dump(), R"([{"at":7,"kind":"meeting","label":"prompt","detail":null}])");
  // The ring still holds its entry, so the different outcome comes from the asking window alone.
  EXPECT_EQ(ask("main").index(), 2u);
}

}  // namespace
