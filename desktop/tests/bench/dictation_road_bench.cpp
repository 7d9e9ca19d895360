// The road of a dictation through the real program, measured on this desktop (run it with
// scripts/bench-dictation.sh, which starts the display, the session bus and the sound server):
// 20 hold-to-talk dictations, each timed from the shortcut's release to the text in the focused
// entry, less the recogniser's own run time after the release (from the program's log); then
// the idle program's CPU use over 10 seconds and its memory, for the program alone (resident) and
// with its page processes (proportional: shared pages divided among the processes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <numeric>

#include "../desktop/dictation_scene.hpp"

namespace {

using namespace dictation_scene;

constexpr int kDictations = 20;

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

struct Usage {
  double cpu_seconds = 0;  // user + system
  double rss_mib = 0;
  double pss_mib = 0;      // resident memory with shared pages divided among their users
};

double kib_field(const std::string& file, const std::string& name) {
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) / 1024.0;
  }
  return 0;
}

// A process's CPU time and resident memory from /proc.
Usage usage_of(pid_t pid) {
  Usage u;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // After the name: state is field 3, utime 14 and stime 15 (1-based in proc(5)).
  if (f.size() > 12) u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  u.rss_mib = kib_field("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
  u.pss_mib = kib_field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
  return u;
}

// The program and every process below it (its page and network processes).
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (std::find(out.begin(), out.end(), ppid) != out.end() && std::find(out.begin(), out.end(), pid) == out.end()) {
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

Usage usage_of_tree(pid_t root) {
  Usage total;
  for (pid_t pid : tree_of(root)) {
    Usage u = usage_of(pid);
    total.cpu_seconds += u.cpu_seconds;
    total.rss_mib += u.rss_mib;
    total.pss_mib += u.pss_mib;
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
  std::vector<double> road;
  std::vector<double> recogniser;
  for (auto _ : state) {
    for (int i = 0; i < kDictations; ++i) {
      scene.fixture->send("set-entry ");
      scene.fixture->expect("entry", 2s);
      scene.keys.press_shortcut();
      std::this_thread::sleep_for(300ms);
      if (!scene.speak()) {
        state.SkipWithError("paplay failed");
        return;
      }
      std::this_thread::sleep_for(300ms);
      const auto released = Clock::now();
      scene.keys.release_shortcut();
      auto entry = scene.fixture->expect("entry ", 30s);
      if (!entry || entry->find("orld") == std::string::npos) {
        state.SkipWithError(("no text arrived: " + entry.value_or("nothing")).c_str());
        return;
      }
      const double total = std::chrono::duration<double, std::milli>(scene.fixture->arrived() - released).count();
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
  state.counters["road_median_ms"] = median(road);
  state.counters["road_worst_ms"] = *std::max_element(road.begin(), road.end());
  state.counters["recogniser_median_ms"] = median(recogniser);

  // Idle: no dictation, nothing shown; let the last one settle first.
  std::this_thread::sleep_for(5s);
  const pid_t pid = scene.program->pid();
  const Usage before = usage_of(pid), tree_before = usage_of_tree(pid);
  std::this_thread::sleep_for(10s);
  const Usage after = usage_of(pid), tree_after = usage_of_tree(pid);
  state.counters["idle_cpu_pct"] = (after.cpu_seconds - before.cpu_seconds) / 10.0 * 100.0;
  state.counters["idle_cpu_pct_with_pages"] = (tree_after.cpu_seconds - tree_before.cpu_seconds) / 10.0 * 100.0;
  state.counters["rss_mib"] = after.rss_mib;
  state.counters["pss_mib_with_pages"] = tree_after.pss_mib;
}
BENCHMARK(BM_DictationRoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
