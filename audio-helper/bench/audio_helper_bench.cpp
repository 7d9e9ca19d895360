// The audio helper's throughput and cost, measured on the real program as the main program
// runs it (process start included):
//   decode   audio seconds decoded per second, per format (a 60 s stereo 44.1 kHz file)
//   export   audio seconds mixed and encoded per second (two 60 s 16 kHz tracks)
//   tap      the tap's CPU time while two players play, in % of one core (needs the desktop
//            session's sound server: run under scripts/with-desktop.sh)
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "audio-helper/tests/desktop/media_files.hpp"
#include "audio-helper/tests/desktop/sound_server.hpp"

namespace {

using helper_test::kHelper;
constexpr double kSeconds = 60;

wav_files::Folder& folder() {
  static wav_files::Folder f;
  return f;
}

// The 60 s fixture for a format, made once.
std::string fixture(const std::string& ext) {
  static std::map<std::string, std::string> made;
  auto& path = made[ext];
  if (path.empty()) {
    path = folder() / ("long." + ext);
    helper_test::make_media(path, kSeconds, 44100, 2, {440});
  }
  return path;
}

void BM_Decode(benchmark::State& state, const std::string& ext) {
  auto in = fixture(ext);
  auto out = folder() / "decoded.wav";
  for (auto _ : state) {
    auto r = helper_test::run({kHelper, "decode", in, out});
    if (r.status != 0) state.SkipWithError(r.err.c_str());
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Decode, wav, std::string("wav"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, m4a, std::string("m4a"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, ogg, std::string("ogg"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, flac, std::string("flac"))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportTwoTracks(benchmark::State& state) {
  auto you = folder() / "you.wav", others = folder() / "others.wav";
  wav_files::write(you, wav_files::bytes({}, helper_test::tone(440, kSeconds)));
  wav_files::write(others, wav_files::bytes({}, helper_test::tone(1000, kSeconds)));
  for (auto _ : state) {
    auto r = helper_test::run({kHelper, "export", folder() / "mix.m4a", you, others});
    if (r.status != 0) state.SkipWithError(r.err.c_str());
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportTwoTracks)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // utime and stime are fields 14 and 15 of proc(5); 12 and 13 after the name.
  return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK)) : 0;
}

void BM_TapTwoPlayers(benchmark::State& state) {
  if (!helper_test::sound_server_running()) {
    state.SkipWithError("no sound server: run under scripts/with-desktop.sh");
    return;
  }
  std::vector<std::unique_ptr<helper_test::Child>> players;
  for (int hz : {440, 1000}) {
    auto path = folder() / ("play" + std::to_string(hz) + ".wav");
    wav_files::write(path, wav_files::bytes({.channels = 1, .rate = 48000}, helper_test::tone(hz, 120, 48000)));
    players.push_back(std::make_unique<helper_test::Child>(
        std::vector<std::string>{helper_test::program("paplay"), "-d", "spk", path}));
  }
  for (auto _ : state) {
    helper_test::Child tap({kHelper, "tap", std::to_string(::getpid())});
    helper_test::eventually([&] { return tap.out().size() > 16000 * 4; });
    double cpu0 = cpu_seconds(tap.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double cpu = cpu_seconds(tap.pid()) - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.SetIterationTime(wall);
    tap.close_input();
    tap.wait_for(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_TapTwoPlayers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
