// Quitting never hangs. Each kind of work the program can have in flight is started through
// the real program's start-up and command table (lib::run with the fake application) against
// a peer that never answers: a loopback service that holds its answer, a model server that
// never sends, an audio helper that hangs, an engine page that never replies. Then the tray's
// Quit. Only the exit path can end such work, so the run ending in time with status 0 shows
// that it did; and what the user had is still there afterwards.
//
// Also the rule's pieces on their own: the program's end wakes sleeps, descriptors and
// condition variables, and the task runtime drains for a bounded while.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <poll.h>
#include <thread>

#include "../fixtures/fake_service.hpp"
#include "base/clock.hpp"
#include "base/quitting.hpp"
#include "base/runtime.hpp"
#include "base/wav.hpp"
#include "core/account.hpp"
#include "core/http.hpp"
#include "core/lib.hpp"
#include "core/notes.hpp"
#include "core/pipeline.hpp"
#include "core/process.hpp"
#include "core/updates.hpp"
#include "core/recordings.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"
#include "voice_note.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using namespace std::chrono_literals;
using testing_http::FakeService;

// The user's bound: the process is gone within 3 s of the quit. The work below can only end
// through the exit path, which ends it at once; the bound is the only time this test reads.
constexpr auto kUserBound = 3s;

constexpr const char* kId = "1733900000000";
const fs::path kStandin = MIVONA_FIXTURE_DIR "/helper_standin";

// Polls until `done` holds; the long bound only guards against a hang of the test itself.
template <class F>
bool until(F done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A route that holds its answer until the server ends: a peer that never answers.
testing_http::Route never_answers() { return testing_http::Route{.status = 200, .hold_after = size_t{0}}; }

// One run of the program with a data and a resource folder of its own, signed in to the
// loopback service.
struct Program {
  stores_test::TempDir root;
  FakeService service;
  std::string saved_api = std::getenv("MIVONA_API_URL") ? std::getenv("MIVONA_API_URL") : "";
  std::optional<model::Source> model_source;
  std::optional<updates::imp::Build> update_build;  // a build that updates itself from here
  std::atomic<platform::fake::FakeApp*> app{nullptr};
  platform::fake::Fakes fakes;
  std::atomic<bool> set_up{false};
  std::thread main;
  int status = -1;
  std::chrono::steady_clock::time_point quit_at, ended_at;

  Program() {
    ::setenv("MIVONA_API_URL", service.url().c_str(), 1);
    fs::create_directories(resources());
  }
  ~Program() {
    if (main.joinable()) {
      if (auto* a = app.load()) a->exit(0);
      main.join();
    }
    service.server().release();
    mivona::quitting::imp::reset();
    if (saved_api.empty()) ::unsetenv("MIVONA_API_URL");
    else ::setenv("MIVONA_API_URL", saved_api.c_str(), 1);
  }

  fs::path data() const { return root.path() / "data"; }
  fs::path resources() const { return root.path() / "resources"; }
  fs::path recording() const { return data() / "recordings" / kId; }

  // The audio helper: the real one, or the stand-in playing these commands.
  void audio_helper(std::optional<std::string> script = std::nullopt) {
    if (!script) {
      fs::create_symlink(MIVONA_AUDIO_HELPER, resources() / "mivona-audio");
      return;
    }
    fs::create_symlink(kStandin, resources() / "mivona-audio");
    stores_test::write_file(resources() / "mivona-audio.script", *script + "\n");
  }
  // A run of the audio helper for this verb is alive: a child of this process, not yet ended
  // (the stand-in's arguments file can't say so: meeting detection's "monitor" writes it too).
  static bool helper_running(const std::string& verb) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat_file(e.path() / "stat"), cmdline_file(e.path() / "cmdline");
      std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
      std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
      const size_t after = stat.rfind(')');
      if (after == std::string::npos) continue;
      std::istringstream fields(stat.substr(after + 1));
      std::string state;
      long ppid = 0;
      fields >> state >> ppid;
      if (ppid != ::getpid() || state == "Z") continue;
      const size_t first = cmdline.find('\0');
      if (first == std::string::npos) continue;
      if (cmdline.substr(0, first).ends_with("mivona-audio") && cmdline.compare(first + 1, verb.size() + 1, verb + '\0') == 0)
        return true;
    }
    return false;
  }

  // A finished voice note of one track with a transcript.
  void put_recording() {
    ASSERT_NO_FATAL_FAILURE(voice_note_test::put_voice_note(recording(), kId));
    stores_test::write_file(recording() / "transcript.jsonl", kTranscript);
  }
  static constexpr const char* kTranscript =
      R"({"id":"you-0","speaker":"you","start":0,"end":300,"text":"Hello there"})"
      "\n";

  void start() {
    lib::Launch launch;
    launch.args = {"mivona-desktop", "--background"};
    launch.build_context = [] { return config::build(config::Inputs{}); };
    launch.make_app = [this](const config::Context&) -> std::unique_ptr<platform::App> {
      auto made = std::make_unique<platform::fake::FakeApp>(platform::Paths{data(), resources(), {}, {}});
      app = made.get();
      return made;
    };
    launch.install_facilities = [this](platform::App& a, const config::Context&) {
      fakes = platform::fake::install_fakes(a);
      EXPECT_TRUE(fakes.keyring->write(account::kKeyringService, account::kKeyringAccount, FakeService::kToken));
      if (update_build) a.manage(std::make_shared<updates::imp::Build>(*update_build));
    };
    launch.model_source = model_source;
    main = std::thread([this, launch = std::move(launch)]() mutable {
      status = lib::run(std::move(launch));
      ended_at = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(until([&] {
      auto* a = app.load();
      return a && !a->run_events().empty();
    }));
    app.load()->flush();  // the set-up step has run
  }

  // The engine page attaches and then never answers.
  void attach_engine() {
    auto engine = std::make_shared<platform::fake::FakeChannel>();
    app.load()->post_main([this, engine] { pipeline::attach(*app.load(), engine); });
    app.load()->flush();
  }

  // A page's call, answered on the caller's responder.
  std::shared_ptr<platform::fake::FakeResponder> call(const std::string& command, Json args,
                                                      const std::string& window = "main") {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    app.load()->invoke({command, window, std::move(args), {}, reply});
    return reply;
  }

  // The tray's "Quit Mivona Completely", clicked on the main thread; answers how long the run
  // took to end.
  std::chrono::milliseconds quit() {
    quit_at = std::chrono::steady_clock::now();
    app.load()->post_main([this] { fakes.tray->click("quit"); });
    main.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - quit_at);
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
    return out;
  }
  bool requested(const std::string& what) const {
    for (const auto& r : requests())
      if (r == what) return true;
    return false;
  }
};

// The WAV file's header announces exactly the bytes that follow it: it was finished.
bool finished_wav(const fs::path& wav) {
  std::string bytes = stores_test::read_file(wav);
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return false;
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  // The data chunk is the last one; its size is the rest of the file.
  size_t data = bytes.rfind("data");
  return data != std::string::npos && u32(4) == bytes.size() - 8 && u32(data + 4) == bytes.size() - data - 8;
}

struct Kind {
  const char* name;
  // Prepares the run before it starts.
  std::function<void(Program&)> prepare;
  // Starts the work and waits until it is in flight at its peer.
  std::function<void(Program&)> begin;
  // What the user had, checked after the quit.
  std::function<void(Program&)> kept;
};

const std::string kNotePath = std::string("/notes/") + "000000000000000000000001";

std::vector<Kind> kinds() {
  auto send = [](Program& r) {
    r.call("send_to_mivona", Json{{"id", kId}, {"transcript", "Hello there"}, {"style", "summary"}, {"language", "en"}});
  };
  auto recording_kept = [](Program& r) {
    EXPECT_TRUE(finished_wav(r.recording() / "you.wav"));
    EXPECT_EQ(stores_test::read_file(r.recording() / "transcript.jsonl"), Program::kTranscript);
    EXPECT_TRUE(fs::exists(r.recording() / "recording.json"));
  };
  return {
      {"a note's upload",
       [](Program& r) {
         r.audio_helper();
         r.put_recording();
         r.service.reply("PUT", "/upload/000000000000000000000001", never_answers());
       },
       [send](Program& r) {
         send(r);
         ASSERT_TRUE(until([&] { return r.requested("PUT /upload/000000000000000000000001"); })) << r.requests().size();
       },
       recording_kept},
      {"a note's processing poll",
       [](Program& r) {
         r.audio_helper();
         r.put_recording();
         r.service.reply_json("GET", kNotePath, 200, {{"note", {{"id", "x"}, {"status", "processing"}}}});
       },
       [send](Program& r) {
         send(r);
         // The poll's first answer came: it sleeps its 3 s now, for up to 20 minutes in all.
         ASSERT_TRUE(until([&] { return r.requested("GET " + kNotePath); }));
       },
       [recording_kept](Program& r) {
         recording_kept(r);
         // The recording knows its note, which the service goes on making.
         auto info = recordings::load_info(r.recording());
         ASSERT_TRUE(info.ok());
         ASSERT_TRUE(info->note.has_value());
         EXPECT_EQ(info->note->id, "000000000000000000000001");
       }},
      {"a helper process (the note's audio export hangs)",
       [](Program& r) {
         r.audio_helper("hang");
         r.put_recording();
       },
       [send](Program& r) {
         send(r);
         ASSERT_TRUE(until([&] { return Program::helper_running("export"); }));
       },
       [recording_kept](Program& r) {
         recording_kept(r);
         // The helper got the ending of any other stop, and so did meeting detection's.
         EXPECT_TRUE(until([] { return !Program::helper_running("export") && !Program::helper_running("monitor"); }));
       }},
      {"a media import whose decoder hangs",
       [](Program& r) {
         r.audio_helper("hang");
         stores_test::write_file(r.root.path() / "talk.mp3", "not really audio");
       },
       [](Program& r) {
         r.call("import_media", Json{{"path", (r.root.path() / "talk.mp3").string()}});
         ASSERT_TRUE(until([&] { return Program::helper_running("decode"); }));
       },
       [](Program& r) {
         EXPECT_TRUE(until([] { return !Program::helper_running("decode") && !Program::helper_running("monitor"); }));
         // Nothing half-made is kept, and the user's file is untouched.
         EXPECT_FALSE(fs::exists(r.data() / "recordings") && !fs::is_empty(r.data() / "recordings"));
         EXPECT_EQ(stores_test::read_file(r.root.path() / "talk.mp3"), "not really audio");
       }},
      {"transcribing again (the engine page never answers)",
       [](Program& r) { r.put_recording(); },
       [](Program& r) {
         r.attach_engine();
         auto reply = r.call("transcribe_again", Json{{"id", kId}});
         ASSERT_TRUE(until([&] { return reply->ready(); }));
         ASSERT_FALSE(fs::exists(r.recording() / "transcript.jsonl")) << "the transcript wasn't set aside";
       },
       recording_kept},
      {"a service request",
       [](Program& r) { r.service.reply("GET", "/notes", never_answers()); },
       [](Program& r) {
         r.call("get_account_notes", Json{{"page", 1}, {"search", ""}});
         ASSERT_TRUE(until([&] { return r.requested("GET /notes"); }));
       },
       [](Program&) {}},
      {"a model download that stalls",
       [](Program& r) {
         model::Source source;
         source.base_url = r.service.url() + "/model";
         source.files = {{"encoder.onnx", "encoder.onnx", 4096, std::string(64, '0')}};
         r.model_source = source;
         r.service.reply("GET", "/model/encoder.onnx", never_answers());
       },
       [](Program& r) {
         r.call("download_model", Json::object());
         ASSERT_TRUE(until([&] { return r.requested("GET /model/encoder.onnx"); }));
       },
       [](Program&) {}},
      {"a speaker-model download that stalls",
       [](Program& r) {
         model::Source source;
         source.base_url = r.service.url() + "/model";
         source.files = {{"encoder.onnx", "encoder.onnx", 4096, std::string(64, '0')}};
         source.speaker_models = std::vector<voices::Model>{
             {"embedding", "voices/embedding.onnx", r.service.url() + "/voices/embedding.onnx", std::string(64, '0'), 4096}};
         r.model_source = source;
         r.service.reply("GET", "/voices/embedding.onnx", never_answers());
       },
       [](Program& r) {
         r.call("get_voice_model", Json{{"name", "embedding"}}, "engine");
         ASSERT_TRUE(until([&] { return r.requested("GET /voices/embedding.onnx"); }));
       },
       [](Program&) {}},
      {"an update download that stalls",
       [](Program& r) {
         const fs::path install = r.root.path() / "mivona";
         stores_test::write_file(install / "mivona-desktop", "0.2.0");
         stores_test::write_file(install / updates::imp::kInstallMarker, "");
         updates::imp::Build build;
         build.version = "0.2.0";
         build.pubkey = "a key the download never gets to";
         build.download_base = r.service.url() + "/desktop";
         build.executable = install / "mivona-desktop";
         build.allow_loopback_http = true;
         build.periodic_checks = false;
         r.update_build = build;
         r.service.reply_json("GET", "/desktop/stable/latest.json", 200,
                              {{"version", "0.3.0"},
                               {"platforms",
                                {{"linux-x86_64", {{"url", r.service.url() + "/archive.tar.gz"}, {"signature", "x"}}}}}});
         r.service.reply("GET", "/archive.tar.gz", never_answers());
       },
       [](Program& r) {
         r.call("check_for_updates", Json::object());
         ASSERT_TRUE(until([&] { return r.requested("GET /archive.tar.gz"); }));
       },
       [](Program& r) {
         // The installed program is untouched, and nothing half-made lies beside it.
         EXPECT_EQ(stores_test::read_file(r.root.path() / "mivona" / "mivona-desktop"), "0.2.0");
         std::vector<std::string> beside;
         for (const auto& e : fs::directory_iterator(r.root.path()))
           if (e.path().filename().string().starts_with("mivona")) beside.push_back(e.path().filename().string());
         EXPECT_EQ(beside, std::vector<std::string>{"mivona"});
       }},
      {"a voice note being recorded",
       [](Program&) {},
       [](Program& r) {
         r.attach_engine();
         auto reply = r.call("start_recording", Json{{"kind", "note"}});
         ASSERT_TRUE(until([&] { return reply->ready(); }));
         const auto answer = reply->wait();
         ASSERT_EQ(answer.index(), 0u) << (answer.index() == 2 ? std::get<2>(answer) : "bytes");
         ASSERT_TRUE(until([&] { return r.fakes.microphone->playing(); }));
         // Some of the microphone's audio is on its way to the file.
         ASSERT_TRUE(r.fakes.microphone->deliver_f32(std::vector<float>(4800, 0.1f)));
       },
       [](Program& r) {
         std::vector<fs::path> dirs;
         for (const auto& e : fs::directory_iterator(r.data() / "recordings")) dirs.push_back(e.path());
         ASSERT_EQ(dirs.size(), 1u);
         EXPECT_TRUE(finished_wav(dirs[0] / "you.wav"));
         auto info = recordings::load_info(dirs[0]);
         ASSERT_TRUE(info.ok());
         EXPECT_NE(info->ended_at, 0u) << "the recording wasn't stopped";
       }},
  };
}

TEST(Quit, WorkInFlightEndsWithTheProgramWithinTheUsersBound) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Program run;
    kind.prepare(run);
    run.start();
    if (HasFatalFailure()) return;
    kind.begin(run);
    if (HasFatalFailure()) return;
    const auto took = run.quit();
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(took, kUserBound) << "the quit took " << took.count() << " ms";
    kind.kept(run);
  }
}

// The rule's pieces: every kind of wait the program's work uses ends at the quit.
TEST(Quit, TheProgramsEndWakesEveryKindOfWait) {
  struct Wait {
    const char* name;
    std::function<bool()> wait;  // true when it ended as the quit asks
  };
  testing_http::SilentPeer silent;
  std::mutex m;
  std::condition_variable cv;
  const std::vector<Wait> waits = {
      {"a sleep on the program's clock", [] { return !mivona::Clock::system()->sleep_for(1h); }},
      {"a request to a peer that never answers",
       [&] {
         auto reply = http::send(http::Client{}, http::Request{.url = silent.url() + "/notes"});
         const http::Failure* f = reply ? nullptr : reply.error().detail<http::Failure>();
         return f && f->kind == http::Failure::Kind::cancelled;
       }},
      {"a helper's run to its end",
       [] {
         auto done = process::run(kStandin, {"hang"}, {}, {}, 1h);
         return done && done->timed_out;
       }},
      {"a wait for a child that ends at the quit",
       [] {
         auto child = process::Child::start(kStandin, {"hang"});
         if (!child) return false;
         return !child->wait_for(1h, process::AtQuit::stop_waiting).has_value();
       }},
      {"a condition variable",
       [&] {
         mivona::quitting::Wake wake(cv, m);
         std::unique_lock l(m);
         return cv.wait_for(l, 1h, [] { return mivona::quitting::begun(); });
       }},
      {"a poll on the quit's descriptor",
       [] {
         pollfd p{mivona::quitting::descriptor(), POLLIN, 0};
         return ::poll(&p, 1, 3'600'000) == 1;
       }},
  };
  std::vector<std::optional<bool>> ended(waits.size());
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < waits.size(); ++i)
    threads.emplace_back([&, i] {
      ended[i] = waits[i].wait();
      ++done;
    });
  // Nothing ends before the quit: no wait has a limit within reach.
  EXPECT_EQ(done.load(), 0);
  mivona::quitting::begin();
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(ended[i], true) << waits[i].name;
  // Later waits don't wait at all.
  EXPECT_FALSE(mivona::Clock::system()->sleep_for(1h));
  mivona::quitting::imp::reset();
  EXPECT_TRUE(mivona::Clock::system()->sleep_for(1ms));
}

// At the end the task threads get a bounded while: a task that ends meanwhile is waited for,
// and one that can't be woken is left behind (the process ends without it).
TEST(Quit, TheTaskRuntimeDrainsForABoundedWhile) {
  // Shared with the tasks: a task left behind outlives this test's frame.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void enter_and_wait() {
      std::unique_lock l(m);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
    }
    void wait_entered() {
      std::unique_lock l(m);
      cv.wait(l, [&] { return entered; });
    }
    void let_go() {
      std::lock_guard l(m);
      open = true;
      cv.notify_all();
    }
  };
  {
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    mivona::Runtime runtime(1);
    runtime.spawn([gate, finished] {
      gate->enter_and_wait();
      *finished = true;
    });
    gate->wait_entered();
    std::thread drain([&] { runtime.shutdown(1h); });
    gate->let_go();
    drain.join();
    EXPECT_TRUE(*finished) << "the drain didn't wait for a task that ended";
  }
  {
    auto gate = std::make_shared<Gate>();
    {
      mivona::Runtime runtime(1);
      runtime.spawn([gate] { gate->enter_and_wait(); });
      gate->wait_entered();
      // Returns although the task can't end before the runtime is gone.
      runtime.shutdown(10ms);
    }
    // The task left behind still finds its pool after the runtime is gone.
    gate->let_go();
  }
}

}  // namespace
