/*
 * Runs queued functions on two pools that share one worker loop, and feeds due timers into the
 * task pool. A timer's function is never run on the timer thread: timer_loop hands it to spawn.
 * Each pool has its own mutex for its queue and thread counts, and the timers have another.
 * Shutdown goes in order: timers, then tasks, then blocking work, so draining tasks can still
 * submit blocking work.
 */
#include "base/runtime.hpp"

#include <exception>

#include "base/log.hpp"

namespace mivona {

Runtime::Runtime(unsigned task_threads) {
  // hardware_concurrency() may answer 0 when the count is unknown; the maximum then gives 2.
  if (task_threads == 0) task_threads = std::max(2u, std::thread::hardware_concurrency());
  {
    std::lock_guard lock(tasks_->mutex);
    for (unsigned i = 0; i < task_threads; ++i) {
      tasks_->threads.emplace_back([shared = tasks_] { worker(*shared); });
      ++tasks_->live;
    }
  }
  timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::worker(Pool& pool) {
  for (;;) {
    // Declared inside the loop, so what a job captured is released before the thread waits for the
    // next one.
    std::function<void()> job;
    {
      std::unique_lock lock(pool.mutex);
      ++pool.idle;
      pool.cv.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      --pool.idle;
      // Stopping alone does not end a worker: with jobs still queued it takes the next one.
      if (pool.queue.empty()) {  // stopping and drained
        --pool.live;
        pool.gone.notify_all();
        return;
      }
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::target("runtime")->error("task failed: {}", e.what());
    } catch (...) {
      log::target("runtime")->error("task failed");
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_->mutex);
  if (tasks_->stopping) return;
  tasks_->queue.push_back(std::move(task));
  tasks_->cv.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> work) {
  Pool& pool = *blocking_;
  std::lock_guard lock(pool.mutex);
  if (pool.stopping) return;
  pool.queue.push_back(std::move(work));
  // Blocking work may wait for a long time: never let it queue behind other blocking work.
  if (pool.idle < pool.queue.size()) {
    pool.threads.emplace_back([shared = blocking_] { worker(*shared); });
    ++pool.live;
  }
  pool.cv.notify_one();
}

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(timer_mutex_);
  TimerId id = next_timer_++;
  timers_.emplace(Clock::now() + delay, std::make_pair(id, std::move(fn)));
  // The new timer may be due before the one the loop is waiting for.
  timer_cv_.notify_one();
  return id;
}

// The map is ordered by time, so an id needs a scan. False also means the function was already
// handed to spawn.
bool Runtime::cancel(TimerId id) {
  std::lock_guard lock(timer_mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void Runtime::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!timers_stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (first->first > Clock::now()) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    auto fn = std::move(first->second.second);
    timers_.erase(first);
    // Released so that spawn takes the pool's mutex without this one held.
    lock.unlock();
    spawn(std::move(fn));
    lock.lock();
  }
}

void Runtime::shutdown(std::optional<std::chrono::milliseconds> limit) {
  {
    std::lock_guard lock(timer_mutex_);
    if (timers_stopping_) return;
    timers_stopping_ = true;
    timer_cv_.notify_all();
  }
  // Once joined, no timer can submit a task to the pools being stopped.
  if (timer_thread_.joinable()) timer_thread_.join();
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (Pool* pool : {tasks_.get(), blocking_.get()}) {
    std::vector<std::thread> threads;
    bool all_gone = false;
    {
      std::unique_lock lock(pool->mutex);
      pool->stopping = true;
      pool->cv.notify_all();
      threads.swap(pool->threads);
      // Task threads drain their queue; blocking work may sit in a system call, so let it go.
      if (pool == tasks_.get() && deadline)
        all_gone = pool->gone.wait_until(lock, *deadline, [&] { return pool->live == 0; });
    }
    for (auto& t : threads) {
      // With a limit, join only when every worker has counted itself out, so that joining can't
      // overrun the deadline.
      if (pool == tasks_.get() && (!deadline || all_gone)) {
        t.join();
      } else {
        t.detach();
      }
    }
  }
}

}  // namespace mivona
