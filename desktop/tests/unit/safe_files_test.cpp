// Files in the data folder that are not what they claim to be: a link to a file elsewhere, a
// FIFO, a link to a device. The program still starts and runs, tells what it refused in the
// log, and changes nothing outside the data folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.hpp"
#include "core/debug.hpp"
#include "core/history.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/autostart/fake/fake_autostart.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "setup_start.hpp"
#include "stores_support.hpp"

namespace {

using platform::fake::FakeApp;
using stores_test::TempDir;
namespace fs = std::filesystem;

using setup_test::start;

// A world with a data folder and a folder beside it that the program must never change.
struct World {
  // dir is declared first because data and outside are built from its path, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path outside = dir.path() / "elsewhere.txt";
  // Settings text that turns sounds off, so a program that read it through the link would load
  // sounds as false and fail the check for the defaults.
  const std::string outside_text = R"({"settings": {"sounds": false, "customWords": "Secret", "migrated": 1}})";
  World() {
    fs::create_directories(data);
    stores_test::write_file(outside, outside_text);
    // The mode is set outright, so the later comparison with 0644 doesn't depend on the umask of
    // whoever runs the tests.
    fs::permissions(outside, fs::perms(0644));
  }
  void link_to(const fs::path& name, const fs::path& target) { fs::create_symlink(target, data / name); }
  // Nothing here opens the other end of the FIFO, so a plain blocking open for reading would hang
  // the test instead of failing it. A failed ASSERT leaves this helper but not the test that
  // called it.
  void fifo(const fs::path& name) { ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0); }
  void untouched() {
    EXPECT_EQ(stores_test::read_file(outside), outside_text) << "a file outside the data folder changed";
    EXPECT_EQ(stores_test::mode_of(outside), 0644u) << "a file outside the data folder changed its mode";
  }
};

bool logged(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(SafeFiles, ASettingsFileThatIsNoRegularFileIsRefusedAndTheProgramStartsOnDefaults) {
  struct Case {
    const char* name;
    std::function<void(World&)> make;
    const char* reason;  // in the log line that tells why the file was refused
  };
  // /dev/zero never reaches an end of file, so reading it whole would not finish. Both links must
  // be refused for being links, whatever they point to.
  const Case cases[] = {
      {"a link to a file elsewhere", [](World& w) { w.link_to("settings.json", w.outside); }, "symbolic links"},
      {"a link to /dev/zero", [](World& w) { w.link_to("settings.json", "/dev/zero"); }, "symbolic links"},
      {"a FIFO", [](World& w) { w.fifo("settings.json"); }, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own World, since settings.json may exist just once in a data folder and
    // the test replaces it.
    World w;
    c.make(w);
    // The capture starts before the app does, so that lines logged during the start are caught
    // too.
    stores_test::LogCapture logs({"store"});
    FakeApp app(platform::Paths{w.data, {}, {}, {}});
    ASSERT_TRUE(start(app));
    EXPECT_TRUE(settings::load(app).sounds) << "the defaults are in force";
    ASSERT_TRUE(settings::update(app, [](settings::Settings& s) { s.custom_words = "Brindle"; }));
    EXPECT_EQ(settings::load(app).custom_words, "Brindle");
    // symlink_status looks at the name itself. Plain status would follow a link to elsewhere.txt
    // and report a regular file even if the link were still there.
    EXPECT_EQ(fs::symlink_status(w.data / "settings.json").type(), fs::file_type::regular);
    EXPECT_TRUE(logged(logs.lines(), c.reason)) << "no log line tells why the file was refused";
    w.untouched();
  }
}

TEST(SafeFiles, AHistoryFileThatIsNoRegularFileIsNeitherWrittenThroughNorWaitedOn) {
  struct Case {
    const char* name;
    std::function<void(World&)> make;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [](World& w) { w.link_to("history.jsonl", w.outside); }},
      {"a FIFO", [](World& w) { w.fifo("history.jsonl"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.make(w);
    stores_test::LogCapture logs({"history"});
    FakeApp app(platform::Paths{w.data, {}, {}, {}});
    // This test doesn't call start, so it hands the app its History and Debug objects before the
    // first history call.
    app.manage(std::make_shared<history::History>());
    app.manage(std::make_shared<debug::Debug>());

    EXPECT_TRUE(history::entries(app).empty()) << "the first History view";
    history::begin(app, 1, "in place");
    history::finish(app, history::Inserted{"my words"});
    // One begin and one finish make one entry, which must show although the history file was
    // refused.
    ASSERT_EQ(history::entries(app).size(), 1u) << "the dictation is still shown";
    EXPECT_TRUE(logged(logs.lines(), "couldn't")) << "no log line tells why the file was refused";
    w.untouched();
  }
}

TEST(SafeFiles, WholeFileReadsAreBoundedAndOnlyTheSystemsOwnFilesAreReadThroughLinks) {
  World w;
  // The size sits right at the limit: a bound of 4096 takes these 4096 bytes and a bound of 4095
  // refuses them, so the bound is inclusive.
  stores_test::write_file(w.data / "big", std::string(4096, 'x'));
  w.link_to("link", w.outside);
  w.fifo("fifo");
  struct Case {
    const char* name;
    mivona::Result<std::string> got;
    const char* expected;  // the text read, or a part of the error
  };
  // The reads run while this table is being built, so the file, the link and the FIFO have to
  // exist before it.
  const Case cases[] = {
      {"within the bound", mivona::files::read_all(w.data / "big", 4096), ""},
      {"past the bound", mivona::files::read_all(w.data / "big", 4095), "is larger than 4095 bytes"},
      {"a link", mivona::files::read_all(w.data / "link"), "symbolic links"},
      {"a FIFO", mivona::files::read_all(w.data / "fifo"), "is not a regular file"},
      {"a directory", mivona::files::read_all(w.data), "Is a directory"},
      {"a device", mivona::files::read_system_file("/dev/zero"), "is not a regular file"},
      {"a system file through a link", mivona::files::read_system_file(w.data / "link"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without expected text only has to succeed. With text, the read has to fail and its
    // full error has to contain that text.
    if (std::string_view(c.expected).empty()) {
      EXPECT_TRUE(c.got) << c.got.error().full();
    } else {
      ASSERT_FALSE(c.got);
      EXPECT_NE(c.got.error().full().find(c.expected), std::string::npos) << c.got.error().full();
    }
  }
  // Files made through the one way are never made through a dangling link.
  w.link_to("dangling", w.dir.path() / "made-elsewhere");
  // With O_CREAT, a plain open would follow the dangling link and create its missing target, which
  // the next check looks for.
  EXPECT_FALSE(mivona::files::open_regular(w.data / "dangling", O_WRONLY | O_CREAT | O_APPEND));
  EXPECT_FALSE(fs::exists(w.dir.path() / "made-elsewhere"));
}

}  // namespace
