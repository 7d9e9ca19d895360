/*
 * Checks two separate parts of the platform layer without any real desktop. The first test
 * installs a set of fakes in a FakeApp and looks each one up again by its interface. The others
 * call the plain functions around dialogs: page arguments in JSON become a request, the request
 * and the last folder give the place where the dialog starts, and the user's choice becomes the
 * JSON answer and the next folder to remember. Only the test of starting folders touches the disk,
 * as it needs folders that exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

using mivona::Json;
using platform::fake::FakeApp;

// Each facility is found under its interface as the very object the list installed.
TEST(FacilityRecord, EveryFakeIsFoundUnderItsInterfaceAndAnAbsentOneIsNull) {
  FakeApp app;
  // Looked up before anything is installed: an absent facility is a null pointer and not an error,
  // so callers have to check.
  EXPECT_EQ(app.facility<platform::clipboard::Clipboard>(), nullptr);
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  struct Case {
    const char* name;
    // Untyped pointers let rows of different interfaces share one table. Equal means the same
    // address, so a second object of the same kind would not pass.
    const void* found;
    const void* installed;
  };
  const Case cases[] = {
      {"accessibility", app.facility<platform::accessibility::Accessibility>().get(), fakes.accessibility.get()},
      {"autostart", app.facility<platform::autostart::Autostart>().get(), fakes.autostart.get()},
      {"clipboard", app.facility<platform::clipboard::Clipboard>().get(), fakes.clipboard.get()},
      {"dialogs", app.facility<platform::dialogs::Dialogs>().get(), fakes.dialogs.get()},
      {"keyboard", app.facility<platform::keyboard::Keyboard>().get(), fakes.keyboard.get()},
      {"launcher", app.facility<platform::launcher::Launcher>().get(), fakes.launcher.get()},
      {"microphone", app.facility<platform::microphone::Host>().get(), fakes.microphone.get()},
      {"permissions", app.facility<platform::permissions::SystemPermissions>().get(), fakes.permissions.get()},
      {"shell", app.facility<platform::shell::Shell>().get(), fakes.shell.get()},
      {"shortcuts", app.facility<platform::shortcuts::GlobalShortcuts>().get(), fakes.shortcuts.get()},
      {"desktop bindings", app.facility<platform::shortcuts::DesktopBindings>().get(), fakes.bindings.get()},
      {"sounds", app.facility<platform::sound::Player>().get(), fakes.sounds.get()},
      {"stores", app.facility<platform::store::Stores>().get(), fakes.stores.get()},
      {"tray", app.facility<platform::tray::Tray>().get(), fakes.tray.get()},
      {"windows", app.facility<platform::windows::Windows>().get(), fakes.windows.get()},
  };
  for (const Case& c : cases) {
    // Needed beside the comparison below, which two null pointers would satisfy.
    EXPECT_NE(c.found, nullptr) << c.name;
    EXPECT_EQ(c.found, c.installed) << c.name;
  }

  // A facility installed as null is absent again; a fake left out of the list is never there.
  app.facilities().install<platform::clipboard::Clipboard>(nullptr);
  EXPECT_EQ(app.facility<platform::clipboard::Clipboard>(), nullptr);
  FakeApp without_tray;
  platform::fake::Fakes some;
  // Taking one entry out of the list must leave the others in place; the keyboard stands for them
  // in the check below.
  some.tray = nullptr;
  platform::fake::install_fakes(without_tray, some);
  EXPECT_EQ(without_tray.facility<platform::tray::Tray>(), nullptr);
  EXPECT_NE(without_tray.facility<platform::keyboard::Keyboard>(), nullptr);
}

TEST(DialogRequests, PageArgumentsReadAsRequestsWithTheirDefaults) {
  using platform::dialogs::Buttons;
  using platform::dialogs::MessageKind;
  // Values of the wrong type are dropped and don't fail the request: the 3 among the extensions
  // goes while "wav" and "mp3" stay, and the second filter, with a number for its name and no
  // extensions, goes as a whole. The last argument tells a save from an open.
  auto open = platform::dialogs::file_request(
      Json::parse(R"({"title": "Import", "multiple": true, "defaultPath": "/tmp/a.wav",
                      "filters": [{"name": "Audio", "extensions": ["wav", 3, "mp3"]}, {"name": 1}]})"),
      false);
  EXPECT_EQ(open.title, "Import");
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  EXPECT_EQ(open.default_path, "/tmp/a.wav");
  // Stops the test here on another count, as the next line reads the first filter.
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));

  // A save never chooses several files or a folder; a missing title is the dialog's verb.
  auto save = platform::dialogs::file_request(Json::parse(R"({"multiple": true, "directory": true})"), true);
  EXPECT_EQ(save.title, "Save");
  EXPECT_FALSE(save.multiple);
  EXPECT_FALSE(save.directory);
  // Arguments that aren't an object at all count as if nothing had been given.
  EXPECT_EQ(platform::dialogs::file_request(Json::array(), false).title, "Open");

  struct Case {
    const char* args;
    MessageKind kind;
    Buttons buttons;
  };
  // A missing value, one of the wrong type such as 7 and an unknown word such as "maybe" all end
  // in the defaults, info and a single OK button.
  const Case cases[] = {
      {R"({"message": "m"})", MessageKind::info, Buttons::ok},
      {R"({"message": "m", "kind": "warning", "buttons": "okCancel"})", MessageKind::warning, Buttons::ok_cancel},
      {R"({"message": "m", "kind": "error", "buttons": "yesNo"})", MessageKind::error, Buttons::yes_no},
      {R"({"message": "m", "kind": 7, "buttons": "maybe"})", MessageKind::info, Buttons::ok},
  };
  for (const Case& c : cases) {
    auto m = platform::dialogs::message_request(Json::parse(c.args));
    EXPECT_EQ(m.message, "m") << c.args;
    EXPECT_EQ(m.kind, c.kind) << c.args;
    EXPECT_EQ(m.buttons, c.buttons) << c.args;
  }
}

// The shape depends on what was asked for, not on how many files were chosen: a request for one
// file gets a bare string, a request for several gets an array. A cancelled dialog is null in
// both, which keeps it apart from an empty choice, [].
TEST(DialogRequests, AnswersKeepThePagesShape) {
  platform::dialogs::FileRequest one, several;
  several.multiple = true;
  using Chosen = std::optional<std::vector<std::string>>;
  EXPECT_EQ(platform::dialogs::file_answer(one, std::nullopt), Json(nullptr));
  EXPECT_EQ(platform::dialogs::file_answer(one, Chosen{{"/a"}}), Json("/a"));
  EXPECT_EQ(platform::dialogs::file_answer(several, std::nullopt), Json(nullptr));
  EXPECT_EQ(platform::dialogs::file_answer(several, Chosen{{"/a", "/b"}}), Json::parse(R"(["/a", "/b"])"));
  EXPECT_EQ(platform::dialogs::file_answer(several, Chosen{std::vector<std::string>{}}), Json::array());
}

// A file dialog never opens in the program's working directory: the page's folder when it
// names one, else the last folder answered in, else the home folder.
TEST(DialogRequests, FileDialogsStartInTheGivenTheLastOrTheHomeFolder) {
  namespace fs = std::filesystem;
  const fs::path tmp = fs::temp_directory_path() / ("mivona-dialog-test-" + std::to_string(::getpid()));
  const fs::path home = tmp / "home", last = tmp / "last", given = tmp / "given";
  // The folders must exist, because a folder that is gone is passed over; tmp / "gone" is
  // deliberately never made.
  for (const auto& d : {home, last, given}) fs::create_directories(d);
  using platform::dialogs::StartIn;
  struct Case {
    const char* name;
    bool save;
    std::optional<std::string> default_path;
    // Empty when no dialog has been answered yet.
    std::string last_folder;
    // The folder to open in, then the file name to suggest, which is empty when there is none.
    StartIn start;
  };
  // The folder and the name are settled separately. For a save to gone/a.srt with no last folder,
  // the missing folder gives way to home while the name a.srt is kept. The relative "given" is
  // ignored although a folder of that name exists under tmp, since it would depend on the working
  // directory.
  const std::vector<Case> cases = {
      {"save with a bare name", true, "Zoom call.md", last.string(), {last.string(), "Zoom call.md"}},
      {"save with a bare name, nothing used yet", true, "notes.txt", "", {home.string(), "notes.txt"}},
      {"save into a given folder", true, (given / "a.srt").string(), last.string(), {given.string(), "a.srt"}},
      {"save into a folder that is gone", true, (tmp / "gone" / "a.srt").string(), "", {home.string(), "a.srt"}},
      {"open with no path", false, std::nullopt, last.string(), {last.string(), ""}},
      {"open, the last folder is gone", false, std::nullopt, (tmp / "gone").string(), {home.string(), ""}},
      {"open in a given folder", false, given.string(), last.string(), {given.string(), ""}},
      {"a relative folder is not used", false, "given", "", {home.string(), ""}},
  };
  for (const auto& c : cases) {
    platform::dialogs::FileRequest r;
    r.save = c.save;
    r.default_path = c.default_path;
    EXPECT_EQ(platform::dialogs::start_in(r, c.last_folder, home.string()), c.start) << c.name;
  }
  platform::dialogs::FileRequest file, folder;
  folder.directory = true;
  // A chosen file is remembered by the folder it lies in, a chosen folder by itself; taking the
  // parent there would move one level up with each dialog. No choice gives an empty string, the
  // same value that start_in reads as nothing used yet.
  EXPECT_EQ(platform::dialogs::answered_folder(file, {"/data/talks/a.mp3"}), "/data/talks");
  EXPECT_EQ(platform::dialogs::answered_folder(folder, {"/data/talks"}), "/data/talks");
  EXPECT_EQ(platform::dialogs::answered_folder(file, {}), "");
  fs::remove_all(tmp);
}

}  // namespace
