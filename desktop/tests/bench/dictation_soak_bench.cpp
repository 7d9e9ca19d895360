// Memory over many dictations through the real program (run it with
// `scripts/bench.sh build dictation_soak`, which starts the display, the session bus and the
// sound server): hold-to-talk dictations of a spoken sentence in the road benchmark's scene,
// with mivona-desktop's resident memory, threads and open files read before the first and after
// every tenth dictation, and the growth of resident memory per dictation fitted by least
// squares, over the whole run and over its second half (a leak keeps its slope there; what the
// first dictations load once does not). The page and network processes are read alongside, each
// on its own: the engine page's process is the first web process started, since the program
// makes the engine page first and loads every other page only once the engine page's own web
// process has it. MIVONA_SOAK_DICTATIONS sets the count (300 when unset).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "../desktop/dictation_scene.hpp"
#include "process_usage.hpp"

namespace {

using namespace dictation_scene;
using namespace process_usage;

constexpr int kEvery = 10;

int dictations() {
  const char* v = std::getenv("MIVONA_SOAK_DICTATIONS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 300;
}

struct Sample {
  int dictations = 0;
  Usage program;
  double pages_pss_mib = 0;         // the page and network processes, proportional set size
  std::map<pid_t, Usage> pages;     // each of them
};

// The least-squares slope of a memory figure (MiB) over the dictation count, in KiB per
// dictation, over the samples taken at or after `from` dictations that have it.
double slope_kib(const std::vector<Sample>& samples, int from,
                 const std::function<std::optional<double>(const Sample&)>& mib) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    auto m = mib(s);
    if (s.dictations < from || !m) continue;
    const double x = s.dictations, y = *m * 1024.0;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

double program_rss(const Sample& s) { return s.program.rss_mib; }

std::function<std::optional<double>(const Sample&)> page_pss(pid_t page) {
  return [page](const Sample& s) -> std::optional<double> {
    auto it = s.pages.find(page);
    if (it == s.pages.end()) return std::nullopt;
    return it->second.pss_mib;
  };
}

Sample sample(pid_t pid, int done) {
  Sample s{done, usage_of(pid), 0, {}};
  for (pid_t page : tree_of(pid)) {
    if (page == pid) continue;
    s.pages[page] = usage_of(page);
    s.pages_pss_mib += s.pages[page].pss_mib;
  }
  std::string each;
  for (const auto& [page, u] : s.pages) each += " " + std::to_string(page) + ":" + std::to_string(std::lround(u.pss_mib));
  std::fprintf(stderr,
               "after %4d dictations: resident %6.1f MiB, %3d threads, %3d open files, pages %6.1f MiB (pid:MiB%s)\n",
               done, s.program.rss_mib, s.program.threads, s.program.open_files, s.pages_pss_mib, each.c_str());
  return s;
}

// The engine page's process: the web process started first (the earliest start time, the
// lowest pid between equals), or 0 when there is none.
pid_t engine_page(const Sample& s) {
  pid_t engine = 0;
  uint64_t first = 0;
  for (const auto& [page, u] : s.pages) {
    if (u.name.rfind("WebKitWebProc", 0) != 0) continue;  // "WebKitWebProcess", cut to 15 characters
    if (engine == 0 || u.started < first) {
      engine = page;
      first = u.started;
    }
  }
  return engine;
}

// The curve of each page process: its proportional set size at the start, after the first ten
// dictations and at the end, and its growth per dictation over the second half. Answers the
// engine page's process and its growth in MiB.
std::pair<pid_t, double> print_pages(const std::vector<Sample>& samples, int total) {
  const Sample& start = samples.front();
  const Sample& first = samples.size() > 1 ? samples[1] : start;
  const Sample& last = samples.back();
  const pid_t engine = engine_page(start);
  std::fprintf(stderr, "page processes, proportional set size (MiB): start, after %d, after %d, KiB per dictation in the second half\n",
               kEvery, total);
  for (const auto& [page, u] : last.pages) {
    auto at = [&](const Sample& s) { return page_pss(page)(s).value_or(0); };
    std::fprintf(stderr, "  %7d %-16s %6.1f %6.1f %6.1f %7.1f%s\n", page, u.name.c_str(), at(start), at(first), u.pss_mib,
                 slope_kib(samples, total / 2, page_pss(page)), page == engine ? "  (engine page)" : "");
  }
  return {engine, page_pss(engine)(last).value_or(0) - page_pss(engine)(first).value_or(0)};
}

void BM_DictationSoak(benchmark::State& state) {
  const int total = dictations();
  Scene scene;
  if (!scene.start()) {
    state.SkipWithError(scene.problem.c_str());
    return;
  }
  const pid_t pid = scene.program->pid();
  std::vector<Sample> samples;
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);  // the warm-up's last allocations settle
    samples.push_back(sample(pid, 0));
    for (int i = 1; i <= total; ++i) {
      if (!scene.hold_to_talk()) {
        state.SkipWithError((scene.problem + " (dictation " + std::to_string(i) + ")").c_str());
        return;
      }
      // The text is in the entry before the dictation's end is logged and the clipboard given back.
      desktop_test::eventually([&] { return scene.program->count("dictation done") >= static_cast<size_t>(i); }, 5s);
      std::this_thread::sleep_for(700ms);
      if (i % kEvery == 0 || i == total) samples.push_back(sample(pid, i));
    }
  }
  const Sample& first = samples.size() > 1 ? samples[1] : samples.front();
  const Sample& last = samples.back();
  state.counters["dictations"] = total;
  state.counters["rss_start_mib"] = samples.front().program.rss_mib;
  state.counters["rss_first_mib"] = first.program.rss_mib;  // after the first ten
  state.counters["rss_end_mib"] = last.program.rss_mib;
  state.counters["slope_kib_per_dictation"] = slope_kib(samples, kEvery, program_rss);
  state.counters["slope_second_half_kib_per_dictation"] = slope_kib(samples, total / 2, program_rss);
  state.counters["threads_growth"] = last.program.threads - first.program.threads;
  state.counters["open_files_growth"] = last.program.open_files - first.program.open_files;
  state.counters["pages_pss_growth_mib"] = last.pages_pss_mib - first.pages_pss_mib;
  const auto [engine, engine_growth] = print_pages(samples, total);
  state.counters["engine_page_pss_growth_mib"] = engine_growth;
  state.counters["engine_page_slope_second_half_kib_per_dictation"] = slope_kib(samples, total / 2, page_pss(engine));
}
BENCHMARK(BM_DictationSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
