// A transcript leaving the program under X, as a user does it: exported as SubRip and WebVTT
// through the real GTK save dialog (driven with xdotool, a second X client at the keyboard)
// and compared with the expected files; a path the page names itself is refused; a copy lands
// in the X clipboard, read back by another program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

#include "core/save_file.hpp"
#include "tests/desktop/harness.hpp"
// X headers last: their macros clash with the test framework's names.
#include "desktop_session.hpp"
#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::output_of;
using harness::Harness;
using mivona::Json;
using namespace std::chrono_literals;

const fs::path kExpected = fs::path(MIVONA_SOURCE_DIR) / "desktop/tests/fixtures/transcript";

// A finished two-track meeting; the second line holds a line break and an arrow.
const char* const kDocument = R"({
  title: 'Team sync: draft', startedAt: new Date(2026, 2, 4, 9, 30).getTime(), durationMs: 12345,
  lines: [
    {speaker: 'You', startMs: 0, endMs: 4200, text: 'Morning all.'},
    {speaker: 'You', startMs: 5000, endMs: 8100, text: 'Plan:\nship it --> then rest'},
    {speaker: 'Speaker 1', startMs: 9000, endMs: 12345, text: 'Yes, <go> ahead & see.'}]})";

// The X window id of the visible window with exactly this title, or "" once `limit` passed.
std::string window_named(const std::string& title, std::chrono::milliseconds limit = 15s) {
  std::string id;
  desktop_test::eventually(
      [&] {
        id = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
        return !id.empty();
      },
      limit);
  return id;
}

// The name the open save dialog offers, read in the program itself.
std::string offered_name(Harness& h) {
  return h.app
      ->run_on_main([] {
        std::string name;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            gchar* n = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(l->data));
            if (n) name = n;
            g_free(n);
          }
        }
        g_list_free(all);
        return name;
      })
      .value_or("");
}

TEST(TranscriptExport, SavedThroughTheDialogRefusedElsewhereAndCopiedToTheClipboard) {
  if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is missing";
  std::string t = (fs::temp_directory_path() / "mivona-export-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  Harness h;
  save_file::register_commands(h.table);
  h.run(
      [&] {
        h.app->window("main")->show();
        const std::string doc = std::string("const doc = ") + kDocument + ";";

        struct Export {
          const char* form;
          const char* extension;
          const char* filter;
        };
        for (const Export& e : {Export{"subRip", "srt", "SubRip subtitles"}, Export{"webVtt", "vtt", "WebVTT"}}) {
          SCOPED_TRACE(e.extension);
          const fs::path target = dir / (std::string("picked.") + e.extension);
          h.eval("main", fmt::format(
                             "step('{0}', async () => {{ const m = await import('/transcript.js'); {1}"
                             " return t.invoke('save_text_file', {{path: m.exportFileName(doc.title, doc.startedAt, "
                             "'{0}'), contents: m.{2}(doc), filters: [{{name: '{3}', extensions: ['{0}']}}]}}); }})",
                             e.extension, doc, e.form, e.filter));
          const std::string dialog = window_named("Save");
          ASSERT_FALSE(dialog.empty()) << "no save dialog came up";
          EXPECT_EQ(offered_name(h), fmt::format("Team sync- draft 2026-03-04.{}", e.extension));
          // Keep a picture of the dialog for a person to look at.
          const fs::path shots = fs::path(MIVONA_BINARY_DIR) / "screenshots";
          fs::create_directories(shots);
          output_of("import -window " + dialog + " '" + (shots / (std::string("save-dialog-") + e.extension + ".png")).string() +
              "' 2>/dev/null");
          // The user types where the file goes over the offered name, and confirms.
          output_of("xdotool windowfocus --sync " + dialog + " key --clearmodifiers ctrl+a type --delay 10 '" +
              target.string() + "'");
          output_of("xdotool key --clearmodifiers Return");
          EXPECT_EQ(h.wait_report("main", e.extension, 15s), Json({{"ok", nullptr}}));
          EXPECT_EQ(desktop_test::read_text(target), desktop_test::read_text(kExpected / (std::string("team-sync.") + e.extension)));
        }

        // A page naming the file's place itself gets no dialog and no file.
        const fs::path named = dir / "named-by-the-page.srt";
        EXPECT_EQ(h.step("main", "refused",
                         "() => t.invoke('save_text_file', {path: " + Json(named.string()).dump() + ", contents: 'x'})"),
                  Json({{"err", "only the save dialog chooses where a file is saved: `" + named.string() +
                                    "` is not a file name"}}));
        EXPECT_FALSE(fs::exists(named));

        // Copy: a click on the page (the clipboard wants a user's gesture) copies the plain text.
        EXPECT_EQ(h.step("main", "button",
                         "async () => { const [m, c] = await Promise.all([import('/transcript.js'), import('/clipboard.js')]);"
                         " " + doc + " const b = document.createElement('button');"
                         " b.style.cssText = 'position:fixed;inset:0;width:100%;height:100%';"
                         " b.onclick = () => c.copyText(m.plainText(doc)).then(() => t.report('copied', true));"
                         " document.body.appendChild(b); return true; }"),
                  Json({{"ok", true}}));
        const std::string main = window_named("Mivona");
        ASSERT_FALSE(main.empty());
        output_of("xdotool windowfocus --sync " + main + " mousemove --window " + main + " 200 200 click 1");
        EXPECT_EQ(h.wait_report("main", "copied"), Json(true));
        desktop_test::Fixture reader(MIVONA_FIXTURE_DIR "/insertion_fixture");
        ASSERT_TRUE(reader.expect("ready", 10s)) << "the clipboard reader didn't start";
        reader.send("clipboard");
        EXPECT_EQ(reader.expect("clipboard", 10s).value_or("no answer"),
                  "clipboard You: Morning all. Plan:\\nship it --> then rest\\n\\nSpeaker 1: Yes, <go> ahead & see.");
      },
      120s);
  fs::remove_all(dir);
}

}  // namespace
