// The input method end to end: the real engine (MivonaIME) installed from the build's
// resources, started and registered with the IBus daemon of the test session, and a GTK
// program that talks to the daemon through GTK's IBus module.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/ime.hpp"
#include "core/ime_setup.hpp"
#include "core/settings.hpp"
#include "desktop_session.hpp"
#include "platform/input_sources/input_sources.hpp"
#include "platform/store/file_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::Fixture;

constexpr const char* kLayout = "xkb:us::eng";

struct InputMethod : ::testing::Test {
  fs::path data;
  desktop_test::LoopApp* app = nullptr;
  std::shared_ptr<platform::input_sources::InputSources> sources;

  void SetUp() override {
    if (!std::getenv("MIVONA_IBUS")) GTEST_SKIP() << "this desktop session runs no IBus daemon";
    desktop_test::install_facilities();
    app = &desktop_test::main_loop_app();
    char templ[] = "/tmp/mivona-ime-data.XXXXXX";
    data = mkdtemp(templ);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    app->set_paths(platform::Paths{data, MIVONA_BINARY_DIR "/desktop/resources", data, runtime ? runtime : ""});
    app->facilities().install<platform::store::Stores>(std::make_shared<platform::store::JsonFileStores>(data));
    sources = app->facility<platform::input_sources::InputSources>();
    ASSERT_TRUE(sources);
  }
  void TearDown() override {
    if (!data.empty()) fs::remove_all(data);
  }
  mivona::Status on_main(std::function<mivona::Status()> f) {
    auto r = app->run_on_main(std::move(f));
    if (!r) return std::move(r).error();
    return std::move(*r);
  }
  std::string current() {
    auto r = app->run_on_main([this] { return sources->current().value_or("?"); });
    return r ? *r : "?";
  }
};

// One program start: install, enable, then a dictation's session in a plain entry and in a
// password entry.
TEST_F(InputMethod, LiveTextShowsAsPreeditCommitsOnceAndThePasswordEntryGetsNothing) {
  ASSERT_TRUE(settings::update(*app, [](settings::Settings& s) { s.keep_input_method = false; }));
  auto installed = app->run_on_main([this] { return ime::imp::install(*app); });
  ASSERT_TRUE(installed && *installed) << (installed ? installed->error().full() : installed.error().full());
  EXPECT_TRUE(fs::exists(ime::imp::installed_path(*app) / "MivonaIME"));
  EXPECT_EQ(ime::imp::status(*app), ime::ImeStatus::disabled);
  auto enabled = ime_setup::enable(*app);
  ASSERT_TRUE(enabled) << enabled.error().full();
  EXPECT_EQ(ime::imp::status(*app), ime::ImeStatus::enabled);
  ASSERT_TRUE(on_main([this] { return sources->select(kLayout); }));

  Fixture fixture(MIVONA_FIXTURE_DIR "/insertion_fixture", "ibus");
  ASSERT_TRUE(fixture.expect("ready", 10s));
  ASSERT_TRUE(fixture.expect("focused Entry"));

  int checkpoints = 0;
  {
    auto begun = ime::imp::Session::begin(*app, [&] { ++checkpoints; });
    ASSERT_TRUE(begun) << begun.error().full();
    EXPECT_EQ(current(), "mivona");
    auto marked = begun->session->mark("hello wor");
    ASSERT_TRUE(marked) << marked.error().full();
    EXPECT_TRUE(fixture.expect("preedit entry hello wor"));
    ASSERT_TRUE(begun->session->mark("hello world"));
    EXPECT_TRUE(fixture.expect("preedit entry hello world"));
    auto committed = begun->session->commit("Hello world.");
    ASSERT_TRUE(committed) << committed.error().full();
    EXPECT_EQ(*committed, std::nullopt);
    EXPECT_TRUE(fixture.reaches("entry Hello world."));
  }
  EXPECT_EQ(current(), kLayout) << "the source selected before comes back";
  EXPECT_FALSE(fixture.last("entry", 300ms)) << "the text arrived once";

  fixture.send("focus password");
  ASSERT_TRUE(fixture.expect("focused Password"));
  {
    auto begun = ime::imp::Session::begin(*app, [&] { ++checkpoints; });
    ASSERT_TRUE(begun) << begun.error().full();
    auto marked = begun->session->mark("secret");
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().full(), "the focused field is private");
    auto committed = begun->session->commit("secret");
    ASSERT_FALSE(committed);
  }
  EXPECT_FALSE(fixture.last("preedit password", 300ms));
  EXPECT_FALSE(fixture.last("password changed", 0ms));
  EXPECT_EQ(checkpoints, 0);
}

}  // namespace
