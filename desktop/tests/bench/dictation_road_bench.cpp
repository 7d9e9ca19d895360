// The road of a dictation through the real program, measured on this desktop (run it with
// scripts/bench-dictation.sh, which starts the display, the session bus and the sound server):
// 20 hold-to-talk dictations, each timed from the shortcut's release to the text in the focused
// entry, less the recogniser's own run time after the release (from the program's log); then
// the idle program's CPU use over 10 seconds and its memory, for the program alone (resident) and
// with its page processes (proportional: shared pages divided among the processes), and the
// wake-ups of its threads over the same stretch (which depend less on the machine's load).
// MIVONA_ROAD_DICTATIONS sets the number of dictations (20 by default) and MIVONA_IDLE_SECONDS
// the idle stretch (10 by default); the idle stretch's busiest threads go to the error output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>

#include "../desktop/dictation_scene.hpp"
#include "process_usage.hpp"

namespace {

using namespace dictation_scene;
using namespace process_usage;

int from_environment(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(0, std::atoi(v)) : fallback;
}

// "812.5ms", "1.2034s", "950µs", "800ns" as milliseconds.
double duration_ms(const std::string& text) {
  size_t end = 0;
  double value = std::stod(text, &end);
  std::string unit = text.substr(end);
  if (unit == "s") return value * 1e3;
  if (unit == "ms") return value;
  if (unit == "µs") return value / 1e3;
  return value / 1e6;
}

// The recogniser's time in the part of the log after the latest shortcut release.
double recogniser_ms_after_release(const std::string& log) {
  auto from = log.rfind("dictation shortcut released");
  if (from == std::string::npos) return 0;
  double total = 0;
  const std::string marker = " of audio in ";
  for (auto at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1)) {
    auto start = at + marker.size();
    total += duration_ms(log.substr(start, log.find('\n', start) - start));
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_DictationRoad(benchmark::State& state) {
  Scene scene;
  if (!scene.start()) {
    state.SkipWithError(scene.problem.c_str());
    return;
  }
  const int dictations = from_environment("MIVONA_ROAD_DICTATIONS", 20);
  const int idle_seconds = std::max(1, from_environment("MIVONA_IDLE_SECONDS", 10));
  std::vector<double> road;
  std::vector<double> recogniser;
  for (auto _ : state) {
    for (int i = 0; i < dictations; ++i) {
      const auto released = scene.hold_to_talk();
      if (!released) {
        state.SkipWithError(scene.problem.c_str());
        return;
      }
      const double total = std::chrono::duration<double, std::milli>(scene.fixture->arrived() - *released).count();
      // The log line of the recognition may follow the paste by a moment.
      scene.program->logged("dictation done", 5s);
      std::this_thread::sleep_for(200ms);
      const double recognised = recogniser_ms_after_release(scene.program->log());
      road.push_back(total - recognised);
      std::fprintf(stderr, "dictation %2d: %.1f ms to the entry, %.3f ms of it recognising\n", i + 1, total, recognised);
      recogniser.push_back(recognised);
      std::this_thread::sleep_for(700ms);  // the clipboard is given back before the next one
    }
  }
  if (!road.empty()) {
    state.counters["road_median_ms"] = median(road);
    state.counters["road_worst_ms"] = *std::max_element(road.begin(), road.end());
    state.counters["recogniser_median_ms"] = median(recogniser);
  }

  // Idle: no dictation, nothing shown; let the last one settle first.
  std::this_thread::sleep_for(5s);
  const pid_t pid = scene.program->pid();
  std::fprintf(stderr, "idle for %d s: mivona-desktop is process %d\n", idle_seconds, static_cast<int>(pid));
  const Usage before = usage_of(pid), tree_before = usage_of_tree(pid);
  const auto runs_before = thread_runs_of_tree(pid);
  std::map<pid_t, Usage> each_before;
  for (pid_t p : tree_of(pid)) each_before[p] = usage_of(p);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const Usage after = usage_of(pid), tree_after = usage_of_tree(pid);
  const auto wakeups = wakeups_between(runs_before, thread_runs_of_tree(pid));
  for (pid_t p : tree_of(pid)) {
    auto was = each_before.find(p);
    if (was == each_before.end()) continue;
    const Usage now = usage_of(p);
    std::fprintf(stderr, "idle CPU: %5.2f %%  %s (%d)\n", (now.cpu_seconds - was->second.cpu_seconds) / idle_seconds * 100.0,
                 now.name.c_str(), static_cast<int>(p));
  }
  const double seconds = idle_seconds;
  state.counters["idle_cpu_pct"] = (after.cpu_seconds - before.cpu_seconds) / seconds * 100.0;
  state.counters["idle_cpu_pct_with_pages"] = (tree_after.cpu_seconds - tree_before.cpu_seconds) / seconds * 100.0;
  double own = 0, all = 0;
  for (const ThreadRuns& t : wakeups) {
    all += static_cast<double>(t.runs);
    if (t.pid == pid) own += static_cast<double>(t.runs);
  }
  state.counters["idle_wakeups_per_s"] = own / seconds;
  state.counters["idle_wakeups_per_s_with_pages"] = all / seconds;
  for (size_t i = 0; i < wakeups.size() && i < 25 && wakeups[i].runs > 0; ++i)
    std::fprintf(stderr, "idle wake-ups: %7.1f/s, %6.3f %% CPU  %s (%d) thread %s (%d)\n",
                 static_cast<double>(wakeups[i].runs) / seconds, static_cast<double>(wakeups[i].cpu_ns) / 1e7 / seconds,
                 wakeups[i].process.c_str(), static_cast<int>(wakeups[i].pid), wakeups[i].thread.c_str(),
                 static_cast<int>(wakeups[i].tid));
  state.counters["rss_mib"] = after.rss_mib;
  state.counters["pss_mib_with_pages"] = tree_after.pss_mib;
}
BENCHMARK(BM_DictationRoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
