// The main window over a year of recordings, through the real program (run it with
// `scripts/bench.sh build recordings_page`, which starts the display, the session bus and the
// sound server): the road benchmark's scene, its data given 10,000 generated recordings
// (dictations, notes and meetings a few minutes apart), then the program started three times with
// its main window open on Recordings. Each start times the section's opening from its log: from
// the page asking for the recording status (the section mounting) to the page asking for the
// transcript of the first row, which it does once the list it was answered has been drawn. Then
// dictations with the window open (MIVONA_PAGE_DICTATIONS, 300 when unset): the page processes'
// memory before, after the first ten and at the end (proportional set size, and the process's
// own anonymous memory, which doesn't move as other programs start or end using the same
// libraries), and how often the list was read meanwhile (a new dictation is pushed as one row;
// the list is never read again for it). Last, with the program idle, the section opened five times as a user does, by
// clicking Settings and then Recordings in the window's sidebar: timed from the click to the
// transcript's request in the log (polled, so an upper bound), and in the log's own stamps.
//
// The main page's process is the second web process the program starts (the engine page's
// comes first).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "../desktop/dictation_scene.hpp"
#include "core/recordings.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "process_usage.hpp"
// Last: X11's headers define names (Status) that the program's own headers use.
#include <X11/extensions/XTest.h>

namespace {

using namespace dictation_scene;
using namespace process_usage;

constexpr int kRecordings = 10000;
constexpr int kStarts = 3;

int dictations() {
  const char* v = std::getenv("MIVONA_PAGE_DICTATIONS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 300;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

// A click of the first button at a point of the screen.
void click(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  XCloseDisplay(d);
}

// The main window: the largest viewable top-level window of that title (GTK keeps small
// unmapped ones of the same name).
std::optional<XWindow> main_window() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<XWindow> found;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      char* name = nullptr;
      if (!XFetchName(d, children[i], &name) || !name) continue;
      XWindowAttributes a;
      if (std::string(name) == "Mivona" && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
          (!found || a.width * a.height > found->width * found->height))
        found = XWindow{a.x, a.y, a.width, a.height, true};
      XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

// A year of recordings: mostly dictations, every tenth a meeting, every fifth a note made
// during the meeting before it.
void generate(const fs::path& data) {
  platform::fake::FakeApp app(platform::Paths{data, {}, {}, {}});
  const uint64_t newest = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()) -
                          3600000;
  source::Source here = source::here(app);
  std::string meeting;
  for (int i = kRecordings - 1; i >= 0; --i) {
    recordings::RecordingInfo r;
    r.started_at = newest - static_cast<uint64_t>(i) * 180000;
    r.id = std::to_string(r.started_at);
    r.tracks = {recordings::Track::you()};
    r.source = here;
    if (i % 10 == 0) {
      r.kind = recordings::Kind::meeting;
      r.title = "Zoom meeting";
      r.app = "Zoom";
      r.ended_at = r.started_at + 1800000;
      r.tracks.push_back({"others", "Others", recordings::Source::system_audio});
      meeting = r.id;
    } else if (i % 5 == 0) {
      r.kind = recordings::Kind::note;
      r.title = "Voice note";
      r.during = meeting.empty() ? std::nullopt : std::optional(meeting);
      r.ended_at = r.started_at + 40000;
    } else {
      r.kind = recordings::Kind::dictation;
      r.title = "Dictation";
      r.app = "Firefox";
      r.ended_at = r.started_at + 4200;
      r.output = "See you on Thursday, and bring the numbers from last week's review with you. Dictation " +
                 std::to_string(i) + ".";
    }
    fs::create_directories(data / "recordings" / r.id);
    (void)recordings::save_info(data / "recordings" / r.id, r);
  }
}

// The page processes' memory, each on its own.
std::map<pid_t, Usage> pages_of(pid_t program) {
  std::map<pid_t, Usage> out;
  for (pid_t p : tree_of(program))
    if (p != program) out[p] = usage_of(p);
  return out;
}

void print_pages(const char* when, const std::map<pid_t, Usage>& pages) {
  std::string each;
  for (const auto& [p, u] : pages)
    each += " " + std::to_string(p) + ":" + u.name + ":" + std::to_string(std::lround(u.pss_mib)) + "/" +
            std::to_string(std::lround(u.anon_mib));
  std::fprintf(stderr, "%s: page processes (pid:name:proportional/own MiB)%s\n", when, each.c_str());
}

void BM_RecordingsPage(benchmark::State& state) {
  Scene scene;
  if (!scene.start()) {
    state.SkipWithError(scene.problem.c_str());
    return;
  }
  desktop_test::Program& program = *scene.program;
  const std::vector<std::string> env = {"MIVONA_MODEL_SOURCE=" + (program.home() / "model-source.json").string(),
                                        "GTK_IM_MODULE=gtk-im-context-simple"};
  if (program.stop(SIGTERM) < 0) {
    state.SkipWithError("the program didn't end");
    return;
  }
  generate(scene.data);
  std::vector<double> opens, answers, reopens, reopens_logged;
  std::map<pid_t, Usage> opened, tenth, after;
  size_t reads_before = 0, reads_after = 0;
  int done = 0;
  const int total = dictations();
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      if (i > 0 && program.stop(SIGTERM) < 0) {
        state.SkipWithError("the program didn't end");
        return;
      }
      std::this_thread::sleep_for(1s);  // its page processes end with it
      const size_t asked = program.count("recording status asked");
      const size_t drawn = program.count("transcript of ");
      const size_t engines = program.count("speech engine attached");
      program.start({}, env);
      if (!desktop_test::eventually([&] { return program.count("transcript of ") > drawn; }, 60s)) {
        state.SkipWithError(("the Recordings section didn't show its list\n" + program.log()).c_str());
        return;
      }
      const double from = stamp_ms(program.lines("recording status asked").at(asked));
      const double to = stamp_ms(program.lines("transcript of ").at(drawn));
      const auto listed = program.lines("listed ");
      const double answered = listed.empty() ? -1 : stamp_ms(listed.back());
      opens.push_back(to - from);
      answers.push_back(answered - from);
      std::fprintf(stderr, "start %d: Recordings drawn %.0f ms after the section asked for the status (list answered after %.0f ms): %s\n",
                   i + 1, opens.back(), answers.back(), listed.empty() ? "" : listed.back().c_str());
      desktop_test::eventually([&] { return program.count("speech engine attached") > engines; }, 30s);
    }
    std::this_thread::sleep_for(5s);  // the start's last allocations settle
    opened = pages_of(program.pid());
    print_pages("window open", opened);
    screenshot("recordings-page-10000");
    reads_before = program.count("listed ");
    const size_t before = program.count("dictation done");
    for (done = 1; done <= total; ++done) {
      scene.keys.press_shortcut();
      std::this_thread::sleep_for(300ms);
      if (!scene.speak()) {
        state.SkipWithError("paplay failed");
        return;
      }
      std::this_thread::sleep_for(300ms);
      scene.keys.release_shortcut();
      if (!desktop_test::eventually([&] { return program.count("dictation done") >= before + static_cast<size_t>(done); }, 15s)) {
        state.SkipWithError(("dictation " + std::to_string(done) + " didn't end\n").c_str());
        return;
      }
      std::this_thread::sleep_for(700ms);
      if (done % 10 == 0) {
        auto now = pages_of(program.pid());
        print_pages(("after " + std::to_string(done) + " dictations").c_str(), now);
        if (done == 10) tenth = std::move(now);
      }
    }
    --done;
    std::this_thread::sleep_for(3s);
    after = pages_of(program.pid());
    print_pages("after the dictations", after);
    reads_after = program.count("listed ");

    // The sidebar's Settings and Recordings, from the window's middle (its size is the
    // program's default; no window manager places it).
    auto window = main_window();
    if (!window) {
      state.SkipWithError("no main window to click");
      return;
    }
    const int cx = window->x + window->width / 2, cy = window->y + window->height / 2;
    std::fprintf(stderr, "main window at %d,%d, %dx%d\n", window->x, window->y, window->width, window->height);
    for (int i = 0; i < 5; ++i) {
      click(cx - 484, cy - 164);  // Settings
      std::this_thread::sleep_for(1500ms);
      const size_t asked = program.count("recording status asked");
      const size_t drawn = program.count("transcript of ");
      const auto clicked = Clock::now();
      click(cx - 474, cy - 269);  // Recordings
      while (program.count("transcript of ") <= drawn && Clock::now() - clicked < 10s) std::this_thread::sleep_for(2ms);
      if (program.count("transcript of ") <= drawn) {
        std::fprintf(stderr, "click %d: the Recordings section didn't show its list\n", i + 1);
        continue;
      }
      reopens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - clicked).count());
      reopens_logged.push_back(stamp_ms(program.lines("transcript of ").at(drawn)) -
                               stamp_ms(program.lines("recording status asked").at(asked)));
      std::fprintf(stderr, "click %d: Recordings drawn within %.0f ms of the click (%.0f ms in the log's stamps)\n", i + 1,
                   reopens.back(), reopens_logged.back());
    }
    screenshot("recordings-page-10000-after");
  }
  // The main page: the second web process the program started (the engine page's is started
  // first, then the main window's, then the others').
  // By start time: process ids wrap around on a long-running machine.
  std::vector<std::pair<uint64_t, pid_t>> web;
  for (const auto& [p, u] : opened)
    if (u.name.rfind("WebKitWebProces", 0) == 0) web.emplace_back(u.started, p);
  std::sort(web.begin(), web.end());
  const pid_t main_page = web.size() > 1 ? web[1].second : 0;
  auto pss = [&](const std::map<pid_t, Usage>& at) {
    auto it = at.find(main_page);
    return it == at.end() ? 0.0 : it->second.pss_mib;
  };
  auto anon = [&](const std::map<pid_t, Usage>& at) {
    auto it = at.find(main_page);
    return it == at.end() ? 0.0 : it->second.anon_mib;
  };
  std::fprintf(stderr, "main page: process %d\n", main_page);
  const double open_mib = pss(opened), tenth_mib = pss(tenth), end_mib = pss(after);
  const double growth = end_mib - tenth_mib;
  state.counters["recordings"] = kRecordings;
  state.counters["open_median_ms"] = median(opens);
  state.counters["open_worst_ms"] = *std::max_element(opens.begin(), opens.end());
  state.counters["list_answered_median_ms"] = median(answers);
  state.counters["reopen_median_ms"] = median(reopens);
  state.counters["reopen_logged_median_ms"] = median(reopens_logged);
  state.counters["main_page_open_mib"] = open_mib;
  state.counters["main_page_end_mib"] = end_mib;
  state.counters["main_page_after_10_mib"] = tenth_mib;
  state.counters["main_page_growth_from_10_mib"] = growth;
  state.counters["main_page_own_open_mib"] = anon(opened);
  state.counters["main_page_own_after_10_mib"] = anon(tenth);
  state.counters["main_page_own_end_mib"] = anon(after);
  state.counters["dictations"] = done;
  state.counters["list_reads_during_dictations"] = static_cast<double>(reads_after - reads_before);
}
BENCHMARK(BM_RecordingsPage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
