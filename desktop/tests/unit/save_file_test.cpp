// Saving exported text: the core's own save dialog decides where the file goes, a page that
// names a path is refused before any dialog, and a failed write answers the system's text and
// leaves what was there.
#include "core/save_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "core/commands.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using platform::Responder;
using platform::fake::FakeResponder;

struct SaveWorld {
  // app stands before fakes because install_fakes takes it while the members are being
  // initialised.
  platform::fake::FakeApp app;
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  commands::Table table;
  fs::path dir;

  SaveWorld() {
    save_file::register_commands(table);
    // mkdtemp writes the final name over the X characters in place, so the path has to be a string
    // that can be changed.
    std::string t = (fs::temp_directory_path() / "mivona-save-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~SaveWorld() {
    std::error_code ec;
    // The error_code form reports a failure without throwing, as an exception leaving a destructor
    // would end the test program.
    fs::remove_all(dir, ec);
  }

  // Sends save_text_file through the command table on the main thread, as a call from the named
  // window, and waits for the answer. The reply is shared with the invocation, so it can still be
  // read after inv has been moved away.
  Responder::Answer call(Json args, const std::string& window = "main") {
    auto reply = std::make_shared<FakeResponder>();
    platform::Invocation inv{"save_text_file", window, std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
  // A file that can't be read gives a marker text, so a comparison fails with a clear message and
  // a missing file isn't taken for an empty one.
  std::string read(const fs::path& p) { return mivona::files::read_all(p).value_or("<missing>"); }
};

// Index 2 of an answer holds the error text. Other answers give a marker, where std::get would
// throw.
std::string error_of(const Responder::Answer& a) { return a.index() == 2 ? std::get<2>(a) : "<no error>"; }

// Json::array keeps the outer list an array, while the name and extensions pairs inside become one
// object.
const Json kSrtFilter = Json::array({{{"name", "SubRip subtitles"}, {"extensions", {"srt"}}}});

TEST(SaveTextFile, WritesTheContentsExactlyWhereTheDialogPointed) {
  SaveWorld w;
  const fs::path chosen = w.dir / "picked by the user.srt";
  w.fakes.dialogs->answer_files(std::vector<std::string>{chosen.string()});
  // Line breaks, quotes, letters outside ASCII and a missing final newline would each show up if
  // the text were changed on its way to the file.
  const std::string contents = "1\n00:00:00,000 --> 00:00:01,000\nGrüße, \"Ann\"";
  auto a = w.call({{"path", "Team sync 2026-03-04.srt"}, {"contents", contents}, {"filters", kSrtFilter}});
  EXPECT_EQ(a, Responder::Answer(Json(nullptr)));
  EXPECT_EQ(w.read(chosen), contents);  // no terminator added
  // The expected mode is 0644. The mask leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The dialog was asked over the calling window, with the page's name and one filter.
  ASSERT_EQ(w.fakes.dialogs->file_requests().size(), 1u);
  const auto r = w.fakes.dialogs->file_requests()[0];
  EXPECT_TRUE(r.save);
  EXPECT_EQ(r.default_path, "Team sync 2026-03-04.srt");
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "SubRip subtitles");
  EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"srt"});
  EXPECT_EQ(w.fakes.dialogs->requests(), std::vector<std::string>{"save Save over main"});

  // A second save to the same path replaces the file whole.
  EXPECT_EQ(w.call({{"path", "x.txt"}, {"contents", "short"}}), Responder::Answer(Json(nullptr)));
  // The new text is shorter than the old one, so writing over the file without cutting it would
  // leave the old tail behind "short".
  EXPECT_EQ(w.read(chosen), "short");
  // The second call left out filters, which is allowed and reaches the dialog as an empty list.
  EXPECT_TRUE(w.fakes.dialogs->file_requests()[1].filters.empty());
}

TEST(SaveTextFile, ACancelledDialogWritesNothing) {
  SaveWorld w;
  // No value stands for a cancelled dialog. The page gets null, the same answer as for a finished
  // save, so cancelling isn't reported as an error.
  w.fakes.dialogs->answer_files(std::nullopt);
  EXPECT_EQ(w.call({{"path", "Notes.md"}, {"contents", "# Notes\n"}}), Responder::Answer(Json(nullptr)));
  EXPECT_EQ(w.fakes.dialogs->requests().size(), 1u);
  EXPECT_TRUE(fs::is_empty(w.dir));
}

// A page that could name the path could write over any file of the user's; only the dialog
// the core shows may say where the file goes.
TEST(SaveTextFile, APathFromThePageIsRefusedBeforeAnyDialog) {
  SaveWorld w;
  const fs::path target = w.dir / "target.txt";
  { std::ofstream(target) << "kept"; }
  // Were a dialog shown, it would point at the page's own choice.
  w.fakes.dialogs->answer_files(std::vector<std::string>{target.string()});
  // An absolute path, a step upwards, a subfolder, a trailing slash and the two dot names are all
  // refused, so a suggested name can't carry a folder with it.
  for (const std::string& path : {target.string(), std::string("../target.txt"), std::string("sub/x.srt"),
                                  std::string("x/"), std::string("."), std::string("..")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of(w.call({{"path", path}, {"contents", "overwritten"}})),
              "only the save dialog chooses where a file is saved: `" + path + "` is not a file name");
  }
  EXPECT_TRUE(w.fakes.dialogs->requests().empty());
  EXPECT_EQ(w.read(target), "kept");
}

TEST(SaveTextFile, FailuresAnswerTheirTextAndKeepWhatWasThere) {
  struct Case {
    const char* name;
    Json args;
    // A function rather than a string, because each case has its own World and the folder's name
    // isn't known until that is built.
    std::function<std::string(SaveWorld&)> chosen;  // the dialog's answer
    std::string error;
    // 1 when the write fails after the dialog has answered, 0 when the arguments are refused
    // before a dialog is asked for.
    size_t dialogs;
  };
  const std::vector<Case> cases = {
      {"a folder that doesn't exist", {{"path", "a.txt"}, {"contents", "x"}},
       [](SaveWorld& w) { return (w.dir / "missing" / "a.txt").string(); }, "No such file or directory", 1},
      {"a folder picked as the file", {{"path", "a.txt"}, {"contents", "x"}},
       [](SaveWorld& w) { return w.dir.string(); }, "Is a directory", 1},
      {"no contents", {{"path", "a.txt"}}, [](SaveWorld& w) { return (w.dir / "a.txt").string(); },
       "invalid args `contents` for command `save_text_file`: command save_text_file missing required key contents", 0},
      {"contents that aren't text", {{"path", "a.txt"}, {"contents", 3}},
       [](SaveWorld& w) { return (w.dir / "a.txt").string(); },
       "invalid args `contents` for command `save_text_file`: invalid type: integer `3`, expected a string", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveWorld w;
    w.fakes.dialogs->answer_files(std::vector<std::string>{c.chosen(w)});
    EXPECT_EQ(error_of(w.call(c.args)), c.error);
    EXPECT_EQ(w.fakes.dialogs->requests().size(), c.dialogs);
    // For the two argument errors this is the very path the dialog would have given, so a save
    // that went ahead would be seen here.
    EXPECT_FALSE(fs::exists(w.dir / "a.txt"));
  }
}

TEST(SaveTextFile, OnlyTheMainWindowMaySaveAndNothingIsSavedWithoutADialog) {
  SaveWorld w;
  w.fakes.dialogs->answer_files(std::vector<std::string>{(w.dir / "a.txt").string()});
  EXPECT_EQ(error_of(w.call({{"path", "a.txt"}, {"contents", "x"}}, "engine")),
            "Command save_text_file not allowed on window engine");

  // No fakes are installed in this app, so it has no save dialog. save is called directly, and
  // must answer an error rather than fall back to the suggested name.
  platform::fake::FakeApp bare;
  auto saved = save_file::save(bare, {"main", "a.txt", "x", {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "the save dialog isn't available");
  EXPECT_FALSE(fs::exists(w.dir / "a.txt"));
}

}  // namespace
