// What the recogniser adds around ONNX Runtime, on a decoder-joint of the real model's size
// (2-layer LSTM 640 wide, int8 joint over 8,198 outputs, random weights):
//   BM_DecoderRun/threads   one decoder run with every buffer bound in advance: the
//                           decoder's own cost per step, the floor for any decode loop
//   BM_DecodeLoop           Engine::decode over 200 encoded frames, per decoder run: the
//                           whole step, the time inside the decoder's run, and the rest (the
//                           loop's own cost: frame copy, two argmax scans, bookkeeping)
//   BM_Argmax               the two scans of each step
//   BM_HeapOverLengths      heap in use after Engine::transcribe on ever new audio lengths
//                           (a tiny model set), per call: what each new length leaves behind
//                           (glibc's per-thread caches add a few dozen kilobytes whatever the
//                           count; GLIBC_TUNABLES=glibc.malloc.tcache_count=0 leaves them out)
//   BM_Sha256File           digest throughput on a 512 MiB file (page cache warm)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>

#include "core/download.hpp"
#include "core/engine.hpp"
#include "tests/fixtures/recogniser/models.hpp"

namespace {

constexpr size_t kDim = 1024;
constexpr size_t kFrames = 200;
constexpr size_t kLogits = 8198;
constexpr int64_t kHidden = 640;

std::filesystem::path bench_models() {
  static const std::filesystem::path p = recogniser_fixtures::models(recogniser_fixtures::Sets::bench) / "bench";
  return p;
}

engine::Engine& loaded_engine() {
  static std::unique_ptr<engine::Engine> e = [] {
    auto r = engine::Engine::load(bench_models());
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(*r);
  }();
  return *e;
}

std::vector<float> random_frames(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_DecodeLoop(benchmark::State& state) {
  auto& e = loaded_engine();
  auto frames = random_frames(kFrames * kDim, 1);
  engine::DecodeStats stats;
  size_t steps = 0, tokens = 0;
  double total_s = 0, in_runs_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = e.decode(frames, kDim, kFrames, &stats);
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    in_runs_s += std::chrono::duration<double>(stats.run_time).count();
    if (!r) state.SkipWithError(r.error().full().c_str());
    steps += stats.steps;
    tokens += r ? r->size() : 0;
  }
  const double n = static_cast<double>(steps);
  state.counters["steps"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
  state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kAvgIterations);
  state.counters["us_per_step"] = total_s / n * 1e6;
  state.counters["us_in_decoder"] = in_runs_s / n * 1e6;
  state.counters["us_outside"] = (total_s - in_runs_s) / n * 1e6;
  state.counters["outside_pct"] = (total_s - in_runs_s) / in_runs_s * 100;
}
BENCHMARK(BM_DecodeLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same decoder session options as the engine's, all buffers bound once, no argmax.
void BM_DecoderRun(benchmark::State& state) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  o.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  o.SetInterOpNumThreads(1);
  o.SetIntraOpNumThreads(static_cast<int>(state.range(0)));
  Ort::Session session(env, (bench_models() / "decoder.onnx").c_str(), o);
  auto cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  auto frame = random_frames(kDim, 2);
  int32_t target = 17, length = 1;
  std::vector<float> s[2][2];
  for (auto& set : s)
    for (auto& v : set) v.assign(2 * kHidden, 0.0f);
  std::vector<float> logits(kLogits);
  const int64_t frame_shape[] = {1, static_cast<int64_t>(kDim), 1}, tshape[] = {1, 1}, lshape[] = {1};
  const int64_t sshape[] = {2, 1, kHidden}, oshape[] = {1, 1, 1, static_cast<int64_t>(kLogits)};
  auto fv = Ort::Value::CreateTensor<float>(cpu, frame.data(), frame.size(), frame_shape, 3);
  auto tv = Ort::Value::CreateTensor<int32_t>(cpu, &target, 1, tshape, 2);
  auto lv = Ort::Value::CreateTensor<int32_t>(cpu, &length, 1, lshape, 1);
  auto ov = Ort::Value::CreateTensor<float>(cpu, logits.data(), logits.size(), oshape, 4);
  Ort::Value sv[2][2] = {{Ort::Value::CreateTensor<float>(cpu, s[0][0].data(), s[0][0].size(), sshape, 3),
                          Ort::Value::CreateTensor<float>(cpu, s[0][1].data(), s[0][1].size(), sshape, 3)},
                         {Ort::Value::CreateTensor<float>(cpu, s[1][0].data(), s[1][0].size(), sshape, 3),
                          Ort::Value::CreateTensor<float>(cpu, s[1][1].data(), s[1][1].size(), sshape, 3)}};
  Ort::IoBinding b[2] = {Ort::IoBinding(session), Ort::IoBinding(session)};
  for (int i = 0; i < 2; ++i) {
    b[i].BindInput("encoder_outputs", fv);
    b[i].BindInput("targets", tv);
    b[i].BindInput("target_length", lv);
    b[i].BindInput("input_states_1", sv[i][0]);
    b[i].BindInput("input_states_2", sv[i][1]);
    b[i].BindOutput("outputs", ov);
    b[i].BindOutput("output_states_1", sv[1 - i][0]);
    b[i].BindOutput("output_states_2", sv[1 - i][1]);
  }
  Ort::RunOptions run;
  int cur = 0;
  for (auto _ : state) {
    session.Run(run, b[cur]);
    cur = 1 - cur;
    benchmark::DoNotOptimize(logits.data());
  }
}
BENCHMARK(BM_DecoderRun)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_Argmax(benchmark::State& state) {
  auto v = random_frames(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(engine::argmax(v));
}
BENCHMARK(BM_Argmax)->Arg(8193)->Arg(5);

void BM_HeapOverLengths(benchmark::State& state) {
  auto loaded = engine::Engine::load(recogniser_fixtures::models() / "base");
  if (!loaded) {
    state.SkipWithError(loaded.error().full().c_str());
    return;
  }
  engine::Engine& e = **loaded;
  auto transcribe = [&](size_t length) {
    std::vector<float> silence(length, 0.0f);  // every frame blank: one decoder run per sample
    if (auto r = e.transcribe(silence); !r) state.SkipWithError(r.error().full().c_str());
  };
  // 1,000 lengths never seen before, in no order, all shorter than the warm-up's: the runtime's
  // buffers are as large as they get by then, so what remains is what each new length adds.
  std::vector<size_t> lengths(1000);
  std::iota(lengths.begin(), lengths.end(), size_t{16});
  std::shuffle(lengths.begin(), lengths.end(), std::mt19937(5));
  double growth = 0;
  for (auto _ : state) {
    for (size_t length = 1100; length < 1120; ++length) transcribe(length);
    const size_t before = mallinfo2().uordblks;
    for (size_t length : lengths) transcribe(length);
    growth = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before)) / static_cast<double>(lengths.size());
  }
  state.counters["heap_growth_bytes_per_call"] = growth;
}
BENCHMARK(BM_HeapOverLengths)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Sha256File(benchmark::State& state) {
  const auto path = std::filesystem::path(MIVONA_BINARY_DIR) / "bench-sha256.bin";
  const size_t size = size_t{512} << 20;
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto block = random_frames((1 << 20) / 4, 4);
    for (size_t i = 0; i < size >> 20; ++i) f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  for (auto _ : state) {
    auto d = download::sha256_file(path);
    if (!d) state.SkipWithError(d.error().full().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
