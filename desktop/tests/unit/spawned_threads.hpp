// The threads a dictation starts in a test, joined when the test ends: the thread seam's one
// test stand-in.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/dictation.hpp"

namespace testing_threads {

class SpawnedThreads {
 public:
  dictation::Dictation::Spawn spawner() {
    return [this](std::function<void()> fn) {
      std::lock_guard l(m_);
      threads_.emplace_back(std::move(fn));
    };
  }
  // Threads started by joined threads are joined too.
  void join_all() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard l(m_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

}  // namespace testing_threads
