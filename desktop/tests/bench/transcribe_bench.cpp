// How fast dictation is recognised at the real model's size: Engine::transcribe with the
// program's own session options on a model set of the published model's shapes, random
// weights: an encoder like the published one (FastConformer, 24 layers 1024 wide, 8x
// subsampling of 128 mel bins at 100 frames a second, int8 matrix products and convolutions),
// the full-size decoder-joint, and a preprocessor stand-in (one product per 10 ms hop; the
// real one is a short-time transform that costs little beside the encoder). The set, about
// 660 MB, is generated into the build tree on the first run and kept there; the engine makes
// its faster copy of the encoder beside it on its first load (derived_model), as the program
// does beside the downloaded one.
//
//   BM_Transcribe/threads/seconds   one transcription of `seconds` of audio, with `threads`
//                                   encoder threads: 1, 4, every core, and 0 for the
//                                   program's own choice (engine::encoder_threads_for):
//     x_realtime    audio seconds per second of computing (mean over the iterations)
//     x_best        the same for the fastest iteration
//     encoder_pct   the encoder's share of the time, decoding_pct the decode loop's
//     steps         decoder runs: here one per encoded frame (a blank lasting one frame)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "core/engine.hpp"
#include "tests/fixtures/recogniser/models.hpp"

namespace {

constexpr int kSampleRate = 16'000;

// One engine at a time: the benchmarks run in order of thread count, and each engine holds
// the whole encoder in memory.
engine::Engine& engine_with(int threads) {
  static int loaded_threads = -1;
  static std::unique_ptr<engine::Engine> e;
  if (!e || loaded_threads != threads) {
    e.reset();
    static const auto folder = recogniser_fixtures::models(recogniser_fixtures::Sets::full_size) / "full-size";
    auto r = engine::Engine::load(folder, {.encoder_threads = threads});
    if (!r) throw std::runtime_error(r.error().full());
    e = std::move(*r);
    loaded_threads = threads;
  }
  return *e;
}

std::vector<float> noise(size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_Transcribe(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  auto& e = engine_with(threads);
  const auto samples = noise(static_cast<size_t>(seconds * kSampleRate));
  engine::TranscribeStats stats;
  // The first run of a length sizes the runtime's buffers; a user's first dictation pays
  // that once, every later one does not.
  if (auto r = e.transcribe(samples, &stats); !r) {
    state.SkipWithError(r.error().full().c_str());
    return;
  }
  double total = 0, best = 1e300, encoder = 0, decoding = 0, steps = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = e.transcribe(samples, &stats);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error().full().c_str());
      return;
    }
    total += took;
    best = std::min(best, took);
    encoder += std::chrono::duration<double>(stats.encoder).count();
    decoding += std::chrono::duration<double>(stats.decoding).count();
    steps += static_cast<double>(stats.steps);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = seconds * n / total;
  state.counters["x_best"] = seconds / best;
  state.counters["encoder_pct"] = encoder / total * 100;
  state.counters["decoding_pct"] = decoding / total * 100;
  state.counters["steps"] = steps / n;
}
BENCHMARK(BM_Transcribe)
    ->ArgNames({"threads", "seconds"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      const int every_core = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
      for (int threads : {1, 4, every_core, 0})
        for (int seconds : {10, 60}) b->Args({threads, seconds});
    })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
