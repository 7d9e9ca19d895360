// The one hop to the main thread: work runs there and its result comes back, or, when the
// main loop ended before the work could run, the answer says so instead of waiting forever.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/app/fake/fake_app.hpp"

namespace {

using platform::fake::FakeApp;

// A main loop that throws away what is posted to it, as one that is shutting down does.
struct DroppingApp : FakeApp {
  void post_main(std::function<void()>) override {}
};

TEST(MainThreadHop, AnswersTheResultOrThatTheLoopEndedFirst) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&)> before;  // what happens to the loop before the hop
    bool dropping;
    bool runs;
  };
  const Case cases[] = {
      {"the loop runs", [](FakeApp&) {}, false, true},
      {"the loop has ended", [](FakeApp& app) { app.end_main_loop(); }, false, false},
      {"the loop drops the work", [](FakeApp&) {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingApp dropping;
    FakeApp plain;
    FakeApp& app = c.dropping ? dropping : plain;
    c.before(app);
    std::atomic<int> ran{0};
    std::thread::id where;
    auto value = app.run_on_main([&] {
      ++ran;
      where = std::this_thread::get_id();
      return 42;
    });
    auto done = app.run_on_main([&] { ++ran; });
    if (c.runs) {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, 42);
      EXPECT_TRUE(done);
      EXPECT_EQ(ran, 2);
      EXPECT_NE(where, std::this_thread::get_id());
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().full(), platform::LOOP_ENDED);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().full(), platform::LOOP_ENDED);
      EXPECT_EQ(ran, 0);
    }
  }
}

TEST(MainThreadHop, OnTheMainThreadTheWorkRunsInline) {
  FakeApp app;
  auto nested = app.run_on_main([&] { return app.run_on_main([] { return 7; }); });
  ASSERT_TRUE(nested);
  ASSERT_TRUE(*nested);
  EXPECT_EQ(**nested, 7);
}

// A task of the runtime that hands work to the main thread while the program shuts down:
// the main loop is gone, and the task gets an answer to finish with, so the shutdown that
// waits for it ends too.
TEST(MainThreadHop, ATaskThatHopsAfterTheLoopEndedFinishes) {
  std::string answer;
  {
    FakeApp app;
    std::promise<void> loop_ended;
    std::shared_future<void> ended = loop_ended.get_future().share();
    app.runtime().spawn([&app, &answer, ended] {
      ended.wait();
      answer = app.run_on_main([] { return 1; }) ? "ran" : "loop ended";
    });
    app.end_main_loop();
    loop_ended.set_value();
  }  // waits for the runtime's tasks
  EXPECT_EQ(answer, "loop ended");
}

}  // namespace
