// The shared JSON reader's cost as texts grow: one object of many keys (a page message, a
// settings file or a web reply), a long list, and a text refused at the depth bound. Each
// should grow linearly with the text; the ordered map's own insert made many keys quadratic.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"

namespace {

std::string many_keys(size_t count) {
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

void BM_ObjectOfManyKeys(benchmark::State& state) {
  const std::string text = many_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = mivona::parse_json_strict(text);
    if (!parsed) state.SkipWithError(parsed.error().full().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ObjectOfManyKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

void BM_RefusedPastTheKeyBound(benchmark::State& state) {
  const std::string text = many_keys(200'000);
  for (auto _ : state) benchmark::DoNotOptimize(mivona::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RefusedPastTheKeyBound)->Unit(benchmark::kMillisecond);

void BM_RefusedPastTheDepthBound(benchmark::State& state) {
  const std::string text = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  for (auto _ : state) benchmark::DoNotOptimize(mivona::parse_json(text));
}
BENCHMARK(BM_RefusedPastTheDepthBound)->Unit(benchmark::kMicrosecond);

}  // namespace
