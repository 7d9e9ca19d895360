// Vocabulary learning's two costs: extracting candidate terms from the text around the caret
// (on every dictation that reads context) and building the word set (once per process).
#include <benchmark/benchmark.h>

#include <string>

#include "base/text.hpp"
#include "core/vocabulary.hpp"

namespace {

// About 20,000 characters of mixed prose: dictionary words, names, product words, numbers,
// links and code fragments, with some non-ASCII text.
std::string screen_text() {
  const char* sentences[] = {
      "Ask McAllister about Quarvik's rollout, ticket AB-1234, see https://example.com/rollout/plan. ",
      "The meeting with Zephyrine moved to Thursday; bring the Kubernetes notes and the iPhone build. ",
      "We shipped v2.3.1 yesterday (hash deadbeef1234) and the NASA demo went well, said O'Brien. ",
      "Grüße an Müller: der Bericht über die Straßenbahn kommt morgen, versprochen! ",
      "Remember to email jane_doe@example.org about the Q3 budget — 42% over plan, again. ",
      "Our TypeScript refactor of the onboarding flow touches useEffect, React.memo and the Vite config. ",
  };
  std::string out;
  size_t i = 0;
  while (mivona::text::char_count(out) < 20000) out += sentences[i++ % std::size(sentences)];
  return out;
}

void BM_CandidatesOf20000Characters(benchmark::State& state) {
  const auto& words = vocabulary::dictionary::words();
  std::string text = screen_text();
  size_t found = 0;
  for (auto _ : state) {
    auto terms = vocabulary::candidates(text, words);
    found = terms.size();
    benchmark::DoNotOptimize(terms);
  }
  state.counters["chars"] = static_cast<double>(mivona::text::char_count(text));
  state.counters["terms"] = static_cast<double>(found);
  state.counters["dictionary"] = static_cast<double>(words.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CandidatesOf20000Characters)->Unit(benchmark::kMicrosecond);

void BM_BuildDictionary(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto set = vocabulary::dictionary::build(vocabulary::dictionary::default_files());
    size = set.size();
    benchmark::DoNotOptimize(set);
  }
  state.counters["words"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildDictionary)->Unit(benchmark::kMillisecond);

}  // namespace
