// Memory over many dictations through the real program (run it with
// `scripts/bench.sh build dictation_soak`, which starts the display, the session bus and the
// sound server): hold-to-talk dictations of a spoken sentence in the road benchmark's scene,
// with mivona-desktop's resident memory, threads and open files read before the first and after
// every tenth dictation, and the growth of resident memory per dictation fitted by least
// squares, over the whole run and over its second half (a leak keeps its slope there; what the
// first dictations load once does not). MIVONA_SOAK_DICTATIONS sets the count (300 when unset).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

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
  double pages_pss_mib = 0;  // the page and network processes, proportional set size
};

// The least-squares slope of resident memory over the dictation count, in KiB per dictation,
// over the samples taken at or after `from` dictations.
double slope_kib(const std::vector<Sample>& samples, int from) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    if (s.dictations < from) continue;
    const double x = s.dictations, y = s.program.rss_mib * 1024.0;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

Sample sample(pid_t pid, int done) {
  Sample s{done, usage_of(pid), 0};
  s.pages_pss_mib = usage_of_tree(pid).pss_mib - s.program.pss_mib;
  std::fprintf(stderr, "after %4d dictations: resident %6.1f MiB, %3d threads, %3d open files, pages %6.1f MiB\n",
               done, s.program.rss_mib, s.program.threads, s.program.open_files, s.pages_pss_mib);
  return s;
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
  state.counters["slope_kib_per_dictation"] = slope_kib(samples, kEvery);
  state.counters["slope_second_half_kib_per_dictation"] = slope_kib(samples, total / 2);
  state.counters["threads_growth"] = last.program.threads - first.program.threads;
  state.counters["open_files_growth"] = last.program.open_files - first.program.open_files;
  state.counters["pages_pss_growth_mib"] = last.pages_pss_mib - first.pages_pss_mib;
}
BENCHMARK(BM_DictationSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
