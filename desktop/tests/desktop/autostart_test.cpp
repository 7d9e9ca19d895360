// The login item as an XDG autostart entry on disk.
#include <gtest/gtest.h>
#include <unistd.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/settings.hpp"
#include "core/shortcuts.hpp"
#include "core/setup.hpp"
#include "loop_app.hpp"
#include "platform/autostart/linux/xdg_autostart.hpp"
#include "platform/store/fake/fake_store.hpp"

namespace {

using platform::autostart::xdg::exec_argument;
using platform::autostart::xdg::XdgAutostart;

// Checks the login item against real files: apart from the quoting test, each gives XdgAutostart a
// temporary directory, switches the item and looks at the outcome. Together they cover the entry's
// text, the escaping of the program's path, a directory that can't be made, and the route from the
// saved launch_at_login setting to the file.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "mivona-autostart-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are restored first so that remove_all can enter the directory even if they were
    // taken away; errors go to ec because a destructor must not throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XdgAutostart, EntryAppearsAndDisappearsWithTheLoginItem) {
  TempDir dir;
  XdgAutostart item(dir.path, "/opt/Mivona/mivona-desktop");
  auto file = dir.path / "autostart" / "io.mivona.desktop.desktop";
  EXPECT_FALSE(item.is_enabled());
  EXPECT_TRUE(item.disable()) << "disabling without a login item fails";
  ASSERT_TRUE(item.enable());
  EXPECT_TRUE(item.is_enabled());
  std::string text = read(file);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/opt/Mivona/mivona-desktop --background\n"), std::string::npos) << text;
  ASSERT_TRUE(item.enable()) << "enabling twice";
  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(XdgAutostart, ProgramPathsWithSpecialCharactersAreQuoted) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // A dollar sign gets one backslash from the quoting, and the entry file's string escaping
  // doubles it: x$y becomes x\\$y. A backslash in the path ends up as four. A percent sign is
  // doubled because Exec uses it for field codes.
  const Case cases[] = {
      {"/usr/bin/mivona-desktop", "/usr/bin/mivona-desktop"},
      {"/home/a b/mivona", "\"/home/a b/mivona\""},
      {"/home/x$y/mivona", "\"/home/x\\\\$y/mivona\""},
      {"/home/100%/mivona", "/home/100%%/mivona"},
      {"/home/q\"uote/m", "\"/home/q\\\\\"uote/m\""},
      {"/home/back\\slash/m", "\"/home/back\\\\\\\\slash/m\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.path), c.exec) << c.path;
}

TEST(XdgAutostart, AutostartIsAFileWhereADirectoryShouldBe) {
  TempDir dir;
  std::ofstream(dir.path / "autostart") << "not a directory";
  XdgAutostart item(dir.path, "/usr/bin/mivona-desktop");
  EXPECT_FALSE(item.enable());
  EXPECT_FALSE(item.is_enabled());
}

TEST(XdgAutostart, FollowsLaunchAtLoginThroughTheSetUpAndTheSwitch) {
  TempDir dir;
  desktop_test::LoopApp app;
  auto stores = std::make_shared<platform::store::fake::FakeStores>();
  app.facilities().install<platform::store::Stores>(stores);
  auto item = std::make_shared<XdgAutostart>(dir.path, "/usr/bin/mivona-desktop");
  app.facilities().install<platform::autostart::Autostart>(item);
  setup::install(app);
  settings::Settings record;
  record.launch_at_login = true;
  // The record has to be saved before setup_app runs, since the set-up is what carries
  // launch_at_login over to the item.
  ASSERT_TRUE(settings::save(app, record));
  ASSERT_TRUE(setup::setup_app(app));
  EXPECT_TRUE(item->is_enabled());
  ASSERT_TRUE(shortcuts::set_launch_at_login(app, false));
  EXPECT_FALSE(item->is_enabled());
}

}  // namespace
