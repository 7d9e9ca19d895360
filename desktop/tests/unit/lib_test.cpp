// Start-up wiring: the configuration thread, the exit status of a failed configuration, and
// the run events and command handler handed to the application object.
#include "core/lib.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "base/quitting.hpp"
#include "core/app_window.hpp"
#include "platform/app/fake/fake_app.hpp"

namespace {

using platform::RunEvent;
using platform::fake::FakeApp;
using platform::fake::FakeResponder;

// The builder can fail by returning an error or by throwing. Each has its own message on stderr,
// and both end in status 101.
TEST(Startup, FailedConfigurationEndsTheProgramWithStatus101) {
  // The child runs the test binary anew instead of going on from a bare fork, which matters
  // because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto launch = [](std::function<mivona::Result<config::Context>()> build) {
    lib::Launch l;
    l.args = {"mivona-desktop"};
    l.build_context = std::move(build);
    // Must not be reached: an abort ends the child by a signal, which ExitedWithCode(101) does not
    // accept.
    l.make_app = [](const config::Context&) -> std::unique_ptr<platform::App> { std::abort(); };
    return l;
  };
  EXPECT_EXIT(lib::run(launch([] {
                config::Inputs in;
                in.version_text = "0.2.x";
                return config::build(in);
              })),
              testing::ExitedWithCode(101),
              "mivona-desktop: error while building Mivona: invalid version `0.2.x`: patch version number `x` "
              "is not a number");
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // build_context.
  EXPECT_EXIT(lib::run(launch([]() -> mivona::Result<config::Context> { throw std::bad_alloc(); })),
              testing::ExitedWithCode(101),
              "mivona-desktop: the generated context panicked during creation: std::bad_alloc");
}

TEST(Startup, ConfigurationIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::thread::id builder;
  auto ctx = lib::build_on_config_thread([&] {
    pthread_attr_t attr;
    // This call fills in attr itself, so no pthread_attr_init comes first; the destroy below frees
    // what it may have allocated.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    builder = std::this_thread::get_id();
    return config::build(config::Inputs{});
  });
  ASSERT_TRUE(ctx.ok());
  // 8u << 20 is 8388608 bytes; a larger stack passes too, since the system may round the size up.
  EXPECT_GE(stack, 8u << 20);
  EXPECT_NE(builder, std::this_thread::get_id());
}

TEST(Startup, RunHandsCommandsAndRunEventsToTheApplication) {
  FakeApp* fake = nullptr;
  lib::Launch launch;
  launch.args = {"mivona-desktop", "--background"};
  launch.build_context = [] { return config::build(config::Inputs{}); };
  launch.make_app = [&](const config::Context& ctx) -> std::unique_ptr<platform::App> {
    EXPECT_EQ(ctx.app.windows.size(), 5u);
    auto app = std::make_unique<FakeApp>();
    // run takes ownership of the application, so a plain pointer is kept for the driver thread.
    fake = app.get();
    return app;
  };
  // run blocks this thread until the exit, so a second thread plays the user, starting once run
  // events have arrived.
  std::thread driver([&] {
    while (!fake || fake->run_events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto reply = std::make_shared<FakeResponder>();
    fake->invoke({"no_such_command", "main", mivona::Json::object(), {}, reply});
    auto answer = reply->wait();
    EXPECT_EQ(std::get<2>(answer), "Command no_such_command not found");
    EXPECT_TRUE(app_window::launched_in_background(*fake));
    auto* main = static_cast<platform::fake::FakeWindow*>(fake->window("main"));
    fake->flush();
    // Hidden first, so that the visible window checked below can be put down to the reopen.
    main->hide();
    fake->reopen();
    fake->flush();
    EXPECT_TRUE(main->is_visible());
    fake->exit(3);
  });
  int status = lib::run(std::move(launch));
  driver.join();
  EXPECT_EQ(status, 3);
  // The quitting state is not part of the application object, so it is cleared here for the tests
  // that follow.
  mivona::quitting::imp::reset();
}

// A thread still at work when the program ends (a model load, a request) keeps a valid
// application: run returns without tearing it down.
TEST(Startup, TheApplicationOutlivesTheExitForThreadsStillAtWork) {
  // The flag sits in the test, outside the object, so it can be read even if the application has
  // been destroyed.
  struct Watched : FakeApp {
    explicit Watched(std::atomic<bool>& gone) : gone_(gone) {}
    ~Watched() override { gone_ = true; }
    std::atomic<bool>& gone_;
  };
  std::atomic<bool> gone = false;
  Watched* app = nullptr;
  lib::Launch launch;
  launch.args = {"mivona-desktop", "--background"};
  launch.build_context = [] { return config::build(config::Inputs{}); };
  launch.make_app = [&](const config::Context&) -> std::unique_ptr<platform::App> {
    auto made = std::make_unique<Watched>(gone);
    app = made.get();
    return made;
  };
  std::thread driver([&] {
    while (!app || app->run_events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->exit(0);
  });
  EXPECT_EQ(lib::run(std::move(launch)), 0);
  driver.join();
  mivona::quitting::imp::reset();
  EXPECT_FALSE(gone) << "the application was destroyed while other threads may still use it";
}

}  // namespace
