// The input method end to end: the real engine (MivonaIME) installed from the build's
// resources, started and registered with the IBus daemon of the test session, and a GTK
// program that talks to the daemon through GTK's IBus module.
#include <gtest/gtest.h>
#include <ibus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/ime.hpp"
#include "core/ime_setup.hpp"
#include "core/paste.hpp"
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
    // The user's input sources as a fresh session has them, whatever an earlier run added.
    GSettings* ibus = g_settings_new("org.freedesktop.ibus.general");
    g_settings_reset(ibus, "preload-engines");
    g_settings_sync();
    g_object_unref(ibus);
  }
  // The engine this test started goes with it, stopped as the program stops an old one.
  void TearDown() override {
    if (app && sources) {
      if (auto socket = ime::imp::socket_path(*app)) {
        int fd = socket_fd(*socket);
        ucred cred{};
        socklen_t len = sizeof cred;
        if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
          (void)sources->stop_engine(cred.pid, ime::imp::installed_path(*app) / "MivonaIME");
        if (fd >= 0) close(fd);
      }
    }
    if (!data.empty()) fs::remove_all(data);
  }
  static int socket_fd(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  mivona::Status on_main(std::function<mivona::Status()> f) {
    auto r = app->run_on_main(std::move(f));
    if (!r) return std::move(r).error();
    return std::move(*r);
  }
  // The input context the IBus daemon has focused ("" when it can't tell).
  static std::string focused_context() { return desktop_test::ibus_focused_context(); }
  // Waits until the daemon has focused another input context than `before`: a GTK program
  // connects to the daemon on its own time, and until its field's context has the focus the
  // engine works on the daemon's stand-in context.
  static bool focus_moves_from(const std::string& before) {
    for (int i = 0; i < 200; ++i) {
      if (auto now = focused_context(); !now.empty() && now != before) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits until the daemon has focused exactly `context` again (see focus_moves_from).
  static bool eventually_focused(const std::string& context) {
    for (int i = 0; i < 200; ++i) {
      if (focused_context() == context) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The engine installed and added to the input sources, with the keyboard layout selected:
  // where every session test starts.
  void enable_engine() {
    ASSERT_TRUE(settings::update(*app, [](settings::Settings& s) { s.keep_input_method = false; }));
    auto installed = app->run_on_main([this] { return ime::imp::install(*app); });
    ASSERT_TRUE(installed && *installed) << (installed ? installed->error().full() : installed.error().full());
    auto enabled = ime_setup::enable(*app);
    ASSERT_TRUE(enabled) << enabled.error().full();
    ASSERT_TRUE(on_main([this] { return sources->select(kLayout); }));
  }
  // Starts the fixture program and waits until its entry has the focus and the daemon has
  // focused the entry's input context; `stand_in` gets the context focused before (the
  // daemon's own, with no field focused).
  void start_fixture_in_entry(std::unique_ptr<Fixture>& fixture, std::string* stand_in = nullptr) {
    const std::string before = focused_context();
    if (stand_in) *stand_in = before;
    fixture = std::make_unique<Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture", "ibus");
    ASSERT_TRUE(fixture->expect("ready", 10s));
    ASSERT_TRUE(fixture->expect("focused Entry"));
    ASSERT_TRUE(focus_moves_from(before)) << "the entry's input context never got the focus";
  }
  std::string current() {
    auto r = app->run_on_main([this] { return sources->current().value_or("?"); });
    return r ? *r : "?";
  }
};

// One start of the engine: install, enable, then a dictation's session in the fixture's entry.
TEST_F(InputMethod, InstalledEngineShowsLiveTextAsPreeditCommitsOnceAndGivesTheSourceBack) {
  ASSERT_TRUE(settings::update(*app, [](settings::Settings& s) { s.keep_input_method = false; }));
  auto installed = app->run_on_main([this] { return ime::imp::install(*app); });
  ASSERT_TRUE(installed && *installed) << (installed ? installed->error().full() : installed.error().full());
  EXPECT_TRUE(fs::exists(ime::imp::installed_path(*app) / "MivonaIME"));
  EXPECT_EQ(ime::imp::status(*app), ime::ImeStatus::disabled);
  auto enabled = ime_setup::enable(*app);
  ASSERT_TRUE(enabled) << enabled.error().full();
  EXPECT_EQ(ime::imp::status(*app), ime::ImeStatus::enabled);
  ASSERT_TRUE(on_main([this] { return sources->select(kLayout); }));

  std::unique_ptr<Fixture> started;
  ASSERT_NO_FATAL_FAILURE(start_fixture_in_entry(started));
  Fixture& fixture = *started;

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

  EXPECT_EQ(checkpoints, 0);
}

// A field that shows live text but drops the input method's commits (it takes typed keys only)
// keeps its text as it was: the commit comes back for the main program to type, and the text
// arrives once. The field has an input context of its own, focused by the daemon before the
// session starts, so the engine serves that field and not the entry beside it.
TEST_F(InputMethod, FieldThatDropsCommitsGetsTheTextTypedOnce) {
  ASSERT_NO_FATAL_FAILURE(enable_engine());
  std::unique_ptr<Fixture> started;
  ASSERT_NO_FATAL_FAILURE(start_fixture_in_entry(started));
  Fixture& fixture = *started;
  const std::string entry = focused_context();
  fixture.send("focus keys");
  ASSERT_TRUE(fixture.expect("focused Keys only"));
  ASSERT_TRUE(focus_moves_from(entry)) << "the keys-only field shares the entry's input context";

  auto begun = ime::imp::Session::begin(*app, [] {});
  ASSERT_TRUE(begun) << begun.error().full();
  ASSERT_TRUE(begun->session->mark("hello wor"));
  ASSERT_TRUE(fixture.expect("preedit keys hello wor"));
  auto committed = begun->session->commit("Hello world.");
  ASSERT_TRUE(committed) << committed.error().full();
  ASSERT_TRUE(fixture.expect("dropped Hello world.")) << "the engine committed it";
  ASSERT_EQ(*committed, std::optional<std::string>("Hello world.")) << "handed back for typing";
  ASSERT_TRUE(paste::type_text(*app, **committed));
  EXPECT_TRUE(fixture.reaches("keys Hello world."));
  EXPECT_FALSE(fixture.last("keys", 300ms)) << "the text arrived once";
}

// On the usual desktop the program runs GTK's IBus input module (GTK_IM_MODULE=ibus). Its
// first input context opens libibus's one shared bus object of the process asynchronously: the
// object connects only when the main loop runs again. The set-up installs from the main thread
// before that, and must still reach the daemon.
TEST_F(InputMethod, InstallReachesTheDaemonWhileGtksIbusModuleIsStillConnecting) {
  struct Outcome {
    bool connecting = false;  // the premise: GTK's module left the shared bus unconnected
    mivona::Status installed = mivona::ok();
  };
  auto outcome = app->run_on_main([this] {
    Outcome o;
    GtkIMContext* field = gtk_im_multicontext_new();
    gtk_im_multicontext_set_context_id(GTK_IM_MULTICONTEXT(field), "ibus");
    gtk_im_context_focus_in(field);  // loads the module, as a focused field does
    IBusBus* shared = ibus_bus_new();
    o.connecting = !ibus_bus_is_connected(shared);
    g_object_unref(shared);
    if (o.connecting) o.installed = ime::imp::install(*app);
    g_object_unref(field);
    return o;
  });
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->connecting) << "the process's shared IBus bus was connected already (an earlier test in "
                                      "this process opened it)";
  ASSERT_TRUE(outcome->installed) << outcome->installed.error().full();
  EXPECT_EQ(ime::imp::status(*app), ime::ImeStatus::disabled) << "installed and listed, not yet among the sources";
}

// With no application's field focused the daemon focuses its stand-in context, and the first
// engine it makes for a freshly started input method hears of that focus without being told
// whose it is. Text marked there would reach no field while the dictation counted it as
// written: the session must be refused, and the keyboard layout selected again.
TEST_F(InputMethod, FirstSessionWithoutAFocusedFieldIsRefusedNotWrittenIntoNowhere) {
  ASSERT_NO_FATAL_FAILURE(enable_engine());

  auto begun = ime::imp::Session::begin(*app, [] {});
  ASSERT_FALSE(begun) << "a session opened with no field focused";
  EXPECT_EQ(begun.error().full(), "no active text field");
  EXPECT_EQ(current(), kLayout) << "the source selected before comes back";
}

// A GTK entry that hides its text (visibility off) gets no live text and no commit. GTK tells
// no content type there: it takes the field's input context out of the focus, and the daemon
// focuses its own stand-in context, on which marked or committed text would reach no field
// while the dictation counted it as written. The engine answers that no text field has the
// focus, and the dictation falls back to typing.
TEST_F(InputMethod, EntryThatHidesItsTextGetsNoLiveTextAndTheSessionIsRefused) {
  ASSERT_NO_FATAL_FAILURE(enable_engine());
  std::string stand_in;
  std::unique_ptr<Fixture> started;
  ASSERT_NO_FATAL_FAILURE(start_fixture_in_entry(started, &stand_in));
  Fixture& fixture = *started;
  // The entry beside it takes the words: the engine serves a field that shows its text.
  {
    auto begun = ime::imp::Session::begin(*app, [] {});
    ASSERT_TRUE(begun) << begun.error().full();
    ASSERT_TRUE(begun->session->mark("hello"));
    EXPECT_TRUE(fixture.expect("preedit entry hello"));
    ASSERT_TRUE(begun->session->cancel());
  }

  fixture.send("focus password");
  ASSERT_TRUE(fixture.expect("focused Password"));
  ASSERT_TRUE(eventually_focused(stand_in)) << "GTK kept an input context focused in the hidden field";
  auto begun = ime::imp::Session::begin(*app, [] {});
  ASSERT_FALSE(begun) << "a session opened on the daemon's stand-in context";
  EXPECT_EQ(begun.error().full(), "no active text field");
  EXPECT_EQ(current(), kLayout) << "the source selected before comes back";
  EXPECT_FALSE(fixture.last("password changed", 300ms)) << "text reached the hidden field";
}

}  // namespace
