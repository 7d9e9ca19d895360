#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "core/ime.hpp"
#include "core/ime_setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "tests/unit/fake_clock.hpp"
#include "tests/unit/scripted_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::FakeApp;
using testing_ime::PrivateDir;
using testing_ime::ScriptedEngine;
using testing_time::FakeClock;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Installing, registering, selecting and enabling, with the fake input sources: the program's
// copy in its resources, the installed copy in the data directory, a scripted engine on the
// socket where an old engine would run.
struct ImeInstall : ::testing::Test {
  PrivateDir runtime, data;
  FakeApp app{platform::Paths{data.dir / "data", data.dir / "resources", data.dir, runtime.dir}};
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedEngine old_engine{runtime.dir / "io.mivona.ime.sock"};
  fs::path bundled, installed;

  void SetUp() override {
    app.manage(std::make_shared<ime::imp::Endpoint>(ime::imp::Endpoint{{}, {}, clock}));
    bundled = ime::imp::bundled_path(app);
    installed = ime::imp::installed_path(app);
    write(bundled / "MivonaIME", "engine v2");
    write(bundled / "mivona-ime.xml", "<component/>");
    write(bundled / "mivona-ime.png", "icon");
    // A started engine registers itself on the bus.
    fakes.input_sources->on_start = [this] { fakes.input_sources->set({"mivona"}, {}, "xkb:us::eng"); };
  }
  void install_same_copy() {
    for (const char* f : {"MivonaIME", "mivona-ime.xml", "mivona-ime.png"}) write(installed / f, read(bundled / f));
  }
  // Runs f on a thread of its own, moving the clock 50 ms at each of its pauses until it ends.
  template <class F>
  auto with_time_passing(F f) {
    auto done = std::async(std::launch::async, f);
    for (int k = 1; done.wait_for(0s) != std::future_status::ready;) {
      if (clock->wait_sleeps(k, 100ms)) {
        clock->advance(50ms);
        ++k;
      }
    }
    return done.get();
  }
  std::vector<std::string> journal() { return fakes.input_sources->journal(); }
  std::string started() {
    return "start " + (installed / "MivonaIME").string() + " --client " + fs::read_symlink("/proc/self/exe").string();
  }
};

TEST_F(ImeInstall, SameCopyIsLeftButTheEngineIsStartedAndItsRegistrationConfirmed) {
  install_same_copy();
  auto before = fs::last_write_time(installed / "MivonaIME");
  ASSERT_TRUE(ime::imp::install(app));
  EXPECT_EQ(fs::last_write_time(installed / "MivonaIME"), before);
  EXPECT_EQ(journal(), (std::vector<std::string>{started()}));
}

TEST_F(ImeInstall, AnyDifferingFileReplacesTheWholeCopy) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool copies;
  } cases[] = {
      {"icon missing from the installed copy", [&] { fs::remove(installed / "mivona-ime.png"); }, true},
      {"program differs", [&] { write(installed / "MivonaIME", "engine v1"); }, true},
      {"icon missing from both", [&] {
         fs::remove(installed / "mivona-ime.png");
         fs::remove(bundled / "mivona-ime.png");
       }, false},
  };
  for (const Case& c : cases) {
    install_same_copy();
    write(installed / "mivona-ime.xml", "<old/>");  // shows whether the whole copy was replaced
    write(bundled / "mivona-ime.png", "icon");
    c.change();
    if (!c.copies) write(installed / "mivona-ime.xml", "<component/>");
    ASSERT_TRUE(ime::imp::install(app)) << c.name;
    EXPECT_EQ(read(installed / "MivonaIME"), "engine v2") << c.name;
    EXPECT_EQ(read(installed / "mivona-ime.xml"), "<component/>") << c.name;
  }
  struct stat st {};
  ASSERT_EQ(stat((installed / "MivonaIME").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(installed))
    EXPECT_NE(e.path().filename().string()[0], '.') << "no copy left beside: " << e.path();
}

TEST_F(ImeInstall, OldEngineIsStoppedByItsPeerProcessAndWaitedFor) {
  write(installed / "MivonaIME", "engine v1");
  old_engine.listen();
  fakes.input_sources->on_stop = [this] { old_engine.stop(); };
  ASSERT_TRUE(ime::imp::install(app));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop " + std::to_string(getpid()), started()}));
  EXPECT_EQ(read(installed / "MivonaIME"), "engine v2");
}

TEST_F(ImeInstall, OldEngineThatKeepsAnsweringEndsTheWaitAfterTwoSeconds) {
  write(installed / "MivonaIME", "engine v1");
  old_engine.listen();
  fakes.input_sources->set({"mivona"}, {}, "xkb:us::eng");
  auto installed_ok = with_time_passing([this] { return ime::imp::install(app); });
  EXPECT_TRUE(installed_ok);
  EXPECT_GE(clock->now().time_since_epoch(), 2s);
  EXPECT_LT(clock->now().time_since_epoch(), 2100ms);
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop " + std::to_string(getpid())})) << "it answers, so no start";
}

TEST_F(ImeInstall, FailuresSayWhatIsMissing) {
  fakes.input_sources->on_start = nullptr;  // an engine that never registers
  auto unregistered = with_time_passing([this] { return ime::imp::install(app); });
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().full(), "couldn't register the input method");
  EXPECT_GE(clock->now().time_since_epoch(), 2s);

  fs::remove_all(bundled);
  auto missing = ime::imp::install(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "input method missing from the app bundle: " + bundled.string());
}

TEST_F(ImeInstall, StatusReadsListedAndEnabled) {
  struct Case {
    std::set<std::string> listed, enabled;
    bool unreachable;
    ime::ImeStatus status;
  } cases[] = {
      {{}, {}, false, ime::ImeStatus::unavailable},
      {{"mivona"}, {}, false, ime::ImeStatus::disabled},
      {{"mivona"}, {"mivona"}, false, ime::ImeStatus::enabled},
      {{"mivona"}, {"mivona"}, true, ime::ImeStatus::unavailable},
  };
  for (const Case& c : cases) {
    fakes.input_sources->set(c.listed, c.enabled, "xkb:us::eng");
    fakes.input_sources->unreachable = c.unreachable;
    EXPECT_EQ(ime::imp::status(app), c.status) << ime::name(c.status);
  }
}

TEST_F(ImeInstall, TakeOverSelectsOnlyInPlaceOfAKeyboardLayout) {
  struct Case {
    std::set<std::string> enabled;
    std::string current;
    bool taken;
  } cases[] = {
      {{"mivona"}, "xkb:us::eng", true},
      {{"mivona"}, "anthy", false},
      {{}, "xkb:us::eng", false},
  };
  for (const Case& c : cases) {
    fakes.input_sources->set({"mivona", "anthy"}, c.enabled, c.current);
    EXPECT_EQ(ime::imp::take_over(app), c.taken) << c.current;
    EXPECT_EQ(fakes.input_sources->selected(), c.taken ? "mivona" : c.current);
  }
}

TEST_F(ImeInstall, EnablingAddsTheInputMethodAndShowsTheMainWindow) {
  fakes.input_sources->set({"mivona"}, {"mivona"}, "xkb:us::eng");
  ASSERT_TRUE(ime_setup::enable(app));
  EXPECT_TRUE(journal().empty()) << "already enabled: nothing to do";

  fakes.input_sources->set({"mivona"}, {}, "xkb:us::eng");
  ASSERT_TRUE(ime_setup::enable(app));
  EXPECT_EQ(journal(), (std::vector<std::string>{"enable mivona"}));
  app.flush();
  EXPECT_TRUE(app.window("main")->is_visible());

  fakes.input_sources->set({"mivona"}, {}, "xkb:us::eng");
  fakes.input_sources->refuse_enable = true;
  auto refused = ime_setup::enable(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "couldn't add Mivona Dictation to the input sources: the settings store refused it");
}

}  // namespace
