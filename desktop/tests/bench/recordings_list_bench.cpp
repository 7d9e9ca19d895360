// The recording list the main window asks for after every status and every change: 5,000
// stored recordings, listed unchanged (the steady state), after one of them was rewritten
// (what a dictation's end or a new title costs), read cold by a fresh process (every record
// parsed once), and the first stretch of 50 rows asked cold. Each case also builds the page's
// JSON answer, as get_recordings does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "core/recordings.hpp"
#include "platform/app/fake/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kRecordings = 5000;

struct Store {
  fs::path data;
  std::unique_ptr<platform::fake::FakeApp> app;

  Store() {
    std::string tmpl = (fs::temp_directory_path() / "mivona-bench-XXXXXX").string();
    data = ::mkdtemp(tmpl.data());
    app = std::make_unique<platform::fake::FakeApp>(platform::Paths{data, {}, {}, {}});
    app->manage(std::make_shared<recordings::Recordings>());
    source::Source here = source::here(*app);
    for (int i = 0; i < kRecordings; ++i) {
      recordings::RecordingInfo r;
      uint64_t start = 1700000000000ull + static_cast<uint64_t>(i) * 60000;
      r.id = std::to_string(start);
      r.kind = i % 3 == 0 ? recordings::Kind::meeting : recordings::Kind::dictation;
      r.title = i % 3 == 0 ? "Zoom meeting" : "Dictation";
      r.app = "Firefox";
      r.started_at = start;
      r.ended_at = start + 4200;
      r.tracks = {recordings::Track::you()};
      r.output = "See you on Thursday, and bring the numbers from last week's review with you.";
      r.source = here;
      fs::create_directories(data / "recordings" / r.id);
      (void)recordings::save_info(data / "recordings" / r.id, r);
    }
  }
  ~Store() { fs::remove_all(data); }

  size_t answer() {
    mivona::Json out = mivona::Json::array();
    for (const auto& r : recordings::list(*app)) out.push_back(recordings::to_json(r));
    return out.dump().size();
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_ListUnchanged(benchmark::State& state) {
  Store& s = store();
  s.answer();
  size_t bytes = 0;
  for (auto _ : state) bytes = s.answer();
  state.counters["recordings"] = kRecordings;
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_ListUnchanged)->Unit(benchmark::kMillisecond);

// The store's part alone, without the JSON answer.
void BM_ListRecordsOnly(benchmark::State& state) {
  Store& s = store();
  s.answer();
  for (auto _ : state) benchmark::DoNotOptimize(recordings::list(*s.app));
  state.counters["recordings"] = kRecordings;
}
BENCHMARK(BM_ListRecordsOnly)->Unit(benchmark::kMillisecond);

void BM_ListAfterOneTitleChanged(benchmark::State& state) {
  Store& s = store();
  s.answer();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)recordings::set_title(*s.app, std::to_string(1700000000000ull + 60000ull * static_cast<uint64_t>(n++ % kRecordings)),
                                "Renamed " + std::to_string(n));
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.answer());
  }
  state.counters["recordings"] = kRecordings;
}
BENCHMARK(BM_ListAfterOneTitleChanged)->Unit(benchmark::kMillisecond);

// Each run as a fresh process sees the store: under a name never listed before, so nothing is
// cached for it.
template <class Run>
void cold(benchmark::State& state, const std::string& tag, Run run) {
  Store& s = store();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path alias = s.data.parent_path() / (s.data.filename().string() + tag + std::to_string(n++));
    fs::create_directory_symlink(s.data, alias);
    platform::fake::FakeApp app(platform::Paths{alias, {}, {}, {}});
    state.ResumeTiming();
    run(app);
    state.PauseTiming();
    fs::remove(alias);
    state.ResumeTiming();
  }
  state.counters["recordings"] = kRecordings;
}

void BM_ListCold(benchmark::State& state) {
  cold(state, "-cold-", [](platform::fake::FakeApp& app) {
    mivona::Json out = mivona::Json::array();
    for (const auto& r : recordings::list(app)) out.push_back(recordings::to_json(r));
    benchmark::DoNotOptimize(out.dump().size());
  });
}
BENCHMARK(BM_ListCold)->Unit(benchmark::kMillisecond);

// The main window's first stretch of 50 rows asked of a fresh process, before anything read
// the list whole: only the stretch's records are read.
void BM_FirstWindowCold(benchmark::State& state) {
  cold(state, "-first-", [](platform::fake::FakeApp& app) {
    benchmark::DoNotOptimize(recordings::to_json(recordings::list_window(app, {std::nullopt, 0, 50})).dump().size());
  });
}
BENCHMARK(BM_FirstWindowCold)->Unit(benchmark::kMillisecond);

}  // namespace
