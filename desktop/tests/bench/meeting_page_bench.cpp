// What a two-track meeting costs the engine page, through the real program (run it with
// `scripts/bench.sh build meeting_page`, which starts the display, the session bus and the sound
// server): the recording test's scene, a meeting started from the tray, then phases on both
// tracks at once, each MIVONA_MEETING_SECONDS long (30 when unset): exact zeros (the microphone
// gives zeros, nothing plays, so the system-audio tap sends zeros), spoken sentences on both,
// silence (quiet noise at -60 dBFS into the microphone and played to the output), the spoken
// sentences again, and exact zeros again. The first two phases carry one-off costs and are
// reported apart: "first zeros" the meeting's start (and the page's warm-up of its
// voice-activity model, which runs once the model is ready, shortly before), "first speech" the
// page's script engine compiling whatever hot code the warm-up didn't reach. Over each phase, less its first and last 3 s, the CPU time of the engine page's
// process (the page process that spent the most over the run, since it runs voice activity on
// every frame of both tracks), of mivona-desktop and of the program's whole process tree, as
// percent of one core, with the load average at the phase's end. Goal: the engine page under
// 8 % of a core in silence, speech and exact zeros.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/dictation_scene.hpp"
#include "../desktop/pipe_microphone.hpp"
#include "../desktop/status_notifier_watcher.hpp"
#include "../desktop/tray_menu.hpp"
#include "process_usage.hpp"

namespace {

using namespace dictation_scene;
using namespace process_usage;

constexpr auto kSettle = 3s;

int phase_seconds() {
  const char* v = std::getenv("MIVONA_MEETING_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return n > 6 ? n : 30;
}

double load_average() {
  double load = 0;
  std::sscanf(read_text("/proc/loadavg").c_str(), "%lf", &load);
  return load;
}

std::map<pid_t, Usage> usage_by_process(pid_t root) {
  std::map<pid_t, Usage> out;
  for (pid_t pid : tree_of(root)) out[pid] = usage_of(pid);
  return out;
}

struct Phase {
  std::string name;
  fs::path microphone;  // raw 16 kHz floats written into the microphone
  fs::path played;      // a WAV played to the output, or none
  std::map<pid_t, double> cpu_seconds;  // by process, over the measured part
  double seconds = 0;
  double load = 0;
};

// The audio of each phase, `seconds` long, made with sox and espeak-ng in `dir`.
bool make_audio(const fs::path& dir, int seconds, std::vector<Phase>& phases) {
  const std::string raw = " -r 16000 -c 1 -e floating-point -b 32 -t raw ";
  const std::string length = " trim 0 " + std::to_string(seconds);
  const std::string s = dir.string() + "/";
  const std::string commands[] = {
      "sox -n" + raw + "'" + s + "zeros.f32' synth " + std::to_string(seconds) + " sine 440 vol 0",
      "sox -n" + raw + "'" + s + "quiet.f32' synth " + std::to_string(seconds) + " whitenoise vol 0.001",
      "sox -n -r 16000 -c 1 '" + s + "quiet.wav' synth " + std::to_string(seconds) + " whitenoise vol 0.001",
      "espeak-ng -s 150 -w '" + s + "mine.wav' 'shall we start with the numbers from last week and then talk "
      "about the plan for the next quarter'",
      "espeak-ng -s 150 -w '" + s + "theirs.wav' 'yes the numbers look good this quarter and the plan is ready'",
      "sox '" + s + "mine.wav'" + raw + "'" + s + "mine.f32' pad 0 1 repeat " + std::to_string(seconds / 4) + length,
      "sox '" + s + "theirs.wav' -r 16000 -c 1 '" + s + "theirs-long.wav' pad 0 1.5 repeat " +
          std::to_string(seconds / 4) + length,
  };
  for (const auto& c : commands)
    if (!run(c)) return false;
  phases = {{"first zeros", dir / "zeros.f32", {}, {}, 0, 0},
            {"first speech", dir / "mine.f32", dir / "theirs-long.wav", {}, 0, 0},
            {"silence", dir / "quiet.f32", dir / "quiet.wav", {}, 0, 0},
            {"speech", dir / "mine.f32", dir / "theirs-long.wav", {}, 0, 0},
            {"exact zeros", dir / "zeros.f32", {}, {}, 0, 0}};
  return true;
}

void BM_MeetingEnginePage(benchmark::State& state) {
  const int seconds = phase_seconds();
  desktop_test::StatusNotifierWatcher host;
  Scene scene;
  desktop_test::PipeMicrophone microphone(scene.program->home() / "mic.fifo");
  if (!host.serving() || !microphone.ok()) {
    state.SkipWithError("no tray host or no sound server to add a microphone to");
    return;
  }
  std::vector<Phase> phases;
  if (!make_audio(scene.program->home(), seconds, phases)) {
    state.SkipWithError("sox or espeak-ng couldn't make the audio");
    return;
  }
  if (!scene.start()) {
    state.SkipWithError(scene.problem.c_str());
    return;
  }
  desktop_test::Program& program = *scene.program;
  const pid_t pid = program.pid();
  if (!desktop_test::eventually([&] { return !host.items().empty(); }, 30s)) {
    state.SkipWithError("the program showed no tray icon");
    return;
  }
  desktop_test::TrayMenu tray(host.items().back());
  if (!tray.ok() || !tray.click("Record Meeting") || !program.logged("recording Meeting (", 20s) ||
      program.count("recording without the other side") > 0) {
    state.SkipWithError(("the two-track meeting didn't start\n" + program.log()).c_str());
    return;
  }

  for (auto _ : state) {
    for (auto& phase : phases) {
      std::thread speaker([&] { microphone.say(phase.microphone); });
      std::thread player([&] {
        if (!phase.played.empty()) run("paplay --device=spk '" + phase.played.string() + "'");
      });
      std::this_thread::sleep_for(kSettle);
      const auto before = usage_by_process(pid);
      const auto from = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds) - 2 * kSettle);
      const auto after = usage_by_process(pid);
      phase.seconds = std::chrono::duration<double>(Clock::now() - from).count();
      phase.load = load_average();
      for (const auto& [p, u] : after) {
        auto b = before.find(p);
        phase.cpu_seconds[p] = u.cpu_seconds - (b == before.end() ? 0 : b->second.cpu_seconds);
      }
      speaker.join();
      player.join();
    }
  }
  tray.click("Stop Recording Meeting");
  program.logged("stopped recording ", 20s);

  // The engine page: of the page processes (their short name is cut to "WebKitWebProces"), the
  // one that spent the most over the run.
  pid_t engine = 0;
  double most = -1;
  for (const auto& [p, u] : usage_by_process(pid)) {
    if (p == pid || u.name.find("WebKitWebProc") == std::string::npos) continue;
    double spent = 0;
    for (const auto& phase : phases) spent += phase.cpu_seconds.count(p) ? phase.cpu_seconds.at(p) : 0;
    if (spent > most) {
      most = spent;
      engine = p;
    }
  }
  std::fprintf(stderr, "%-13s %12s %14s %14s %6s\n", "phase", "engine page", "mivona-desktop", "all processes",
               "load");
  for (const auto& phase : phases) {
    auto percent = [&](double cpu) { return 100.0 * cpu / phase.seconds; };
    double all = 0;
    for (const auto& [p, cpu] : phase.cpu_seconds) all += cpu;
    const double page = percent(phase.cpu_seconds.count(engine) ? phase.cpu_seconds.at(engine) : 0);
    const double core = percent(phase.cpu_seconds.count(pid) ? phase.cpu_seconds.at(pid) : 0);
    std::fprintf(stderr, "%-13s %11.1f%% %13.1f%% %13.1f%% %6.1f\n", phase.name.c_str(), page, core, percent(all),
                 phase.load);
    std::string key = phase.name == "first zeros"    ? "first"
                      : phase.name == "first speech" ? "first_speech"
                      : phase.name == "exact zeros"  ? "zeros"
                                                     : phase.name;
    state.counters["engine_page_percent_" + key] = page;
    state.counters["desktop_percent_" + key] = core;
    state.counters["load_" + key] = phase.load;
  }
}
BENCHMARK(BM_MeetingEnginePage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
