// The capture thread's work per 100 ms chunk of a 48 kHz stereo microphone: mixing the
// device buffers to mono, the chunk's level and resampling to 16 kHz. Real time allows
// 100 ms per chunk; the goal is well under 1 % of one core (under 1 ms per chunk).
#include <benchmark/benchmark.h>

#include "core/audio.hpp"
#include "platform/microphone/fake/fake_microphone.hpp"

namespace {

using platform::microphone::SampleFormat;

void BM_StereoFortyEightToSixteenPerChunk(benchmark::State& state, SampleFormat format) {
  auto samples = platform::microphone::fake::tone(440, 0.5, 48000, 0.1, 2);  // one chunk, interleaved
  auto bytes = platform::microphone::fake::encode(samples, format);
  audio::Resampler resampler(48000);
  for (auto _ : state) {
    auto mono = audio::to_mono(bytes.data(), samples.size(), format, 2);
    benchmark::DoNotOptimize(audio::rms(mono));
    auto out = resampler.process(mono);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 4800);  // device frames
}
BENCHMARK_CAPTURE(BM_StereoFortyEightToSixteenPerChunk, f32, SampleFormat::f32);
BENCHMARK_CAPTURE(BM_StereoFortyEightToSixteenPerChunk, i16, SampleFormat::i16);

void BM_ResampleOnly(benchmark::State& state) {
  std::vector<float> mono = platform::microphone::fake::tone(440, 0.5, 48000, 0.1);
  audio::Resampler resampler(48000);
  for (auto _ : state) benchmark::DoNotOptimize(resampler.process(mono).data());
}
BENCHMARK(BM_ResampleOnly);

}  // namespace
