// The task runtime's end: blocking work that is still running when the runtime is shut down
// and destroyed finishes without touching freed memory. Built with AddressSanitizer, which
// stops the test at the first use of freed memory.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

namespace {

size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, BlockingWorkStillRunningAtTheEndFinishesAfterTheRuntimeIsGone) {
  const size_t before = threads_of_this_process();
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> done = false;

  auto runtime = std::make_unique<mivona::Runtime>(2);
  runtime->spawn_blocking([&] {
    started.set_value();
    released.wait();
    done = true;
  });
  started.get_future().wait();
  runtime.reset();  // shut down and freed while the work sits in its wait
  go.set_value();

  // Every thread of the runtime ends, the blocking one after its work.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_of_this_process() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
  EXPECT_LE(threads_of_this_process(), before) << "a thread of the runtime never ended";
}

TEST(Runtime, SubmissionsAfterShutdownAreDropped) {
  mivona::Runtime runtime(2);
  runtime.shutdown();
  std::atomic<int> ran = 0;
  runtime.spawn([&] { ++ran; });
  runtime.spawn_blocking([&] { ++ran; });
  runtime.shutdown();  // a second call is harmless
  EXPECT_EQ(ran, 0);
}

}  // namespace
