// The asynchronous task runtime: a fixed pool of task threads, a growing pool for blocking
// work, and timers. Tasks never throw across the pool (an escaping exception is logged).
// Thread-safe. Shut down once at exit; later submissions are dropped.
//
// At the program's end the task threads get a short while to finish (shutdown with a limit);
// a task still at work then is left behind, as blocking work always is: the process ends
// without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mivona {

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  explicit Runtime(unsigned task_threads = 0);  // 0: one per core, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);

  // Runs work on the blocking pool and returns its result to the waiting caller.
  template <class F>
  auto run_blocking(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    spawn_blocking([p, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    });
    return fut.get();
  }

  // Runs fn on a task thread after delay; cancel() before it fires prevents it.
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
  bool cancel(TimerId id);

  // Drops the timers and later submissions; the task threads finish what is queued. Without
  // a limit they are waited for; with one, only that long.
  void shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    unsigned idle = 0;
    unsigned live = 0;  // threads not yet returned
    std::condition_variable gone;
    bool stopping = false;
  };
  static void worker(Pool& pool);
  void timer_loop();

  // Shared with their threads: a thread left at work by shutdown, or blocking work, still finds
  // its pool after the runtime is gone.
  std::shared_ptr<Pool> tasks_ = std::make_shared<Pool>();
  std::shared_ptr<Pool> blocking_ = std::make_shared<Pool>();
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::multimap<Clock::time_point, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_timer_ = 1;
  bool timers_stopping_ = false;
  std::thread timer_thread_;
};

}  // namespace mivona
