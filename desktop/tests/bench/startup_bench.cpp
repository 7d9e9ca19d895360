// Start-up of the real program (run it with `scripts/bench.sh build startup`, which starts the
// display, the session bus and the sound server): the road benchmark's scene is set up once (its
// small synthetic model set fetched through the program's own download path), then the program
// is started again five times over the same data, each time timed from the launch to its log
// saying "speech engine attached" and "speech model ready" (from then on a dictation records),
// and to the engine page saying its voice-activity model is ready (from then on the dictation's
// speech is cut and recognised while it is spoken). The log's own time stamps split each start
// into the steps before the set-up, the set-up step and what follows it.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "../desktop/dictation_scene.hpp"

namespace {

using namespace dictation_scene;

constexpr int kStarts = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The time stamp of a log line ("[2026-12-17T22:40:01.123Z info ] ...") in milliseconds of
// the day; -1 when it has none.
double stamp_ms(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  auto t = line.find('T');
  if (line.empty() || line[0] != '[' || t == std::string::npos ||
      std::sscanf(line.c_str() + t + 1, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
    return -1;
  return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
}

// The time stamp of the `nth` (0-based) line that holds `text`.
double stamp_of(desktop_test::Program& program, const std::string& text, size_t nth) {
  auto lines = program.lines(text);
  return nth < lines.size() ? stamp_ms(lines[nth]) : -1;
}

void BM_StartUp(benchmark::State& state) {
  Scene scene;
  if (!scene.start()) {
    state.SkipWithError(scene.problem.c_str());
    return;
  }
  desktop_test::Program& program = *scene.program;
  const std::vector<std::string> env = {"MIVONA_MODEL_SOURCE=" + (program.home() / "model-source.json").string(),
                                        "GTK_IM_MODULE=gtk-im-context-simple"};
  std::vector<double> attached, ready, both, voice, before_setup, setup_step;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      if (program.stop(SIGTERM) < 0) {
        state.SkipWithError("the program didn't end");
        return;
      }
      std::this_thread::sleep_for(1s);  // its page processes end with it
      const size_t n = program.count("speech engine attached");
      const size_t voiced = program.count("voice-activity model ready");
      const size_t runs = program.count("set-up: activation policy");
      const auto launched = Clock::now();
      program.start({"--background"}, env);
      std::optional<Clock::time_point> at_attach, at_ready, at_voice;
      const auto deadline = launched + 30s;
      while ((!at_attach || !at_ready || !at_voice) && Clock::now() < deadline) {
        const std::string log = program.log();
        if (!at_attach && program.count("speech engine attached") > n) at_attach = Clock::now();
        if (!at_voice && program.count("voice-activity model ready") > voiced) at_voice = Clock::now();
        if (!at_ready) {
          // The model's state after this launch's set-up began (its `runs`-th, 0-based).
          size_t from = log.find("set-up: activation policy");
          for (size_t k = 0; k < runs && from != std::string::npos; ++k) from = log.find("set-up: activation policy", from + 1);
          if (from != std::string::npos && log.find("speech model ready", from) != std::string::npos) at_ready = Clock::now();
        }
        std::this_thread::sleep_for(5ms);
      }
      if (!at_attach || !at_ready || !at_voice) {
        state.SkipWithError(("start " + std::to_string(i + 1) + " didn't attach the engine with both models ready\n" +
                             program.log()).c_str());
        return;
      }
      auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - launched).count(); };
      attached.push_back(ms(*at_attach));
      ready.push_back(ms(*at_ready));
      both.push_back(std::max(ms(*at_attach), ms(*at_ready)));
      voice.push_back(ms(*at_voice));
      // From the log: the set-up step's first and last steps, against the first line of this run.
      const double first_step = stamp_of(program, "set-up: activation policy", runs);
      const double last_step = stamp_of(program, "set-up: login item", runs);
      const double attach_stamp = stamp_of(program, "speech engine attached", n);
      before_setup.push_back(first_step < 0 || attach_stamp < 0 ? 0 : attached.back() - (attach_stamp - first_step));
      setup_step.push_back(first_step < 0 || last_step < 0 ? 0 : last_step - first_step);
      std::fprintf(stderr,
                   "start %d: engine attached %.0f ms, model ready %.0f ms, voice activity ready %.0f ms; set-up step %.0f ms, "
                   "began %.0f ms after launch\n",
                   i + 1, attached.back(), ready.back(), voice.back(), setup_step.back(), before_setup.back());
    }
  }
  if (const char* keep = std::getenv("MIVONA_STARTUP_LOG")) std::ofstream(keep) << program.log();
  state.counters["engine_attached_median_ms"] = median(attached);
  state.counters["model_ready_median_ms"] = median(ready);
  state.counters["both_median_ms"] = median(both);
  state.counters["both_worst_ms"] = *std::max_element(both.begin(), both.end());
  state.counters["voice_activity_ready_median_ms"] = median(voice);
  state.counters["setup_step_median_ms"] = median(setup_step);
  state.counters["setup_began_median_ms"] = median(before_setup);
}
BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
