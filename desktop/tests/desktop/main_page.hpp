// The main window of a running mivona-desktop and its page, driven as a user at the keyboard
// and the mouse drives it, for the tests that sign in, send notes and quit through the real
// program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
// X headers last: their macros clash with the test framework's names.
#include "desktop_session.hpp"
#include "program_run.hpp"

namespace main_page {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::eventually;
using desktop_test::output_of;

// Places in the main window's page (1120 x 740 as it opens, the page's own font), in its
// coordinates.
inline constexpr int kPageWidth = 1120, kPageHeight = 740;
struct Place {
  int x, y;
};
inline constexpr Place kNavBlank{100, 400};       // the navigation column between its sections and its foot
inline constexpr Place kContentBlank{1060, 12};   // above the open section's top right corner
inline constexpr Place kNavRecordings{185, 78};   // the sections' items, beyond their captions
inline constexpr Place kNavNotes{185, 113};
inline constexpr Place kNavSettings{185, 183};
inline constexpr Place kAccountAvatar{36, 700};   // the signed-in user's initial at the column's foot
inline constexpr Place kEmailField{595, 204};     // the account card leads the Settings section
inline constexpr Place kSignOut{936, 156};        // right of the signed-in user's name
inline constexpr Place kNewVoiceNote{252, 90};    // the Recordings section's first button, a primary one
inline constexpr Place kSendControl{946, 100};    // the transcript view's first action, "Send to Mivona" or
                                           // "Send again": its right end, beside "Share"
inline constexpr Place kSecondRecording{384, 250};  // the list's second recording
inline constexpr Place kMenuSend{893, 326};       // the send menu's "Send", under the style and its notes

// Bands of the window, told apart by whether anything is drawn in them.
struct Band {
  int x, y, width, height;
};
// The line under the signed-in user's in the account card: where the panel says that the
// session lasts for this run only, and blank otherwise (between the card's foot and the next).
inline constexpr Band kRunOnlyNote{360, 192, 440, 9};
// The first letters of "Open note ↗", which replaces the send control: left of where the
// stages' texts ("Uploading…", "Writing notes…") begin.
inline constexpr Band kOpenNoteEdge{854, 95, 12, 24};
inline constexpr Band kSendFailure{850, 130, 100, 30};  // under the send control
inline constexpr Band kNoteBody{600, 198, 100, 16};  // the note reader's second line, once the note's content is in

// The main window and its page as a user at the keyboard meets them: keys and typing go to
// the window, a click lands at a place the page's layout fixes (the window opens at its
// declared size), a field's contents are read as a user would copy them (selected, copied,
// read back from the clipboard), and the rest is told by the colour at a known place. The
// page's own text can't be selected, and its elements don't reach AT-SPI past the web view.
class MainPage {
 public:
  // `shots` leads the names of its pictures.
  MainPage(pid_t pid, std::string shots) : shots_(std::move(shots)) {
    desktop_test::install_facilities();
    clipboard_ = desktop_test::main_loop_app().facility<platform::clipboard::Clipboard>();
    eventually([&] {
      window_ = output_of("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^Mivona$' 2>/dev/null | head -1");
      return !window_.empty();
    }, 30s);
  }
  bool found() const { return !window_.empty(); }

  // Key names as xdotool writes them ("ctrl+comma", "Tab", "Return").
  void keys(const std::string& names) { output_of("xdotool windowfocus --sync " + window_ + " key --clearmodifiers " + names); }
  void type(const std::string& text) { output_of("xdotool windowfocus --sync " + window_ + " type --delay 15 '" + text + "'"); }
  // A click at a point of the page.
  void click(Place p) {
    p = in_window(p);
    output_of("xdotool windowfocus --sync " + window_ + " mousemove --window " + window_ + " " + std::to_string(p.x) + " " +
              std::to_string(p.y) + " click 1");
  }

  // What select-all and copy take from the field that has the focus ("" when nothing was
  // copied: no field has the focus, or it is empty). The page's own text can't be selected.
  std::string field_text() {
    const std::string marker = "(nothing copied)";
    if (!clipboard_ || !clipboard_->write_text(marker)) return "";
    keys("ctrl+a ctrl+c");
    std::string text;
    eventually([&] {
      auto now = clipboard_->read_text();
      text = now && *now ? **now : marker;
      return text != marker;
    }, 2s);
    return text == marker ? "" : text;
  }
  // Replaces what the focused field holds with `text`; true once the field holds it. While
  // no field has the focus yet (the page still drawing, the field still disabled) the keys go
  // nowhere and it tries again, up to `limit`.
  bool fill(const std::string& text, std::function<void()> reach = [] {}, std::chrono::milliseconds limit = 30s) {
    return eventually([&] {
      reach();
      keys("ctrl+a BackSpace");
      type(text);
      return field_text() == text;
    }, limit);
  }
  // The colour at a point of the page, "#RRGGBB".
  std::string colour(Place p) {
    p = in_window(p);
    std::string line = output_of("import -window " + window_ + " -crop 1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y) +
                                 " -depth 8 txt:- 2>/dev/null | tail -1");
    size_t hash = line.find('#');
    return hash == std::string::npos ? "" : line.substr(hash, 7);
  }
  // Whether anything is drawn in the band (it isn't one colour).
  bool drawn_in(Band b) {
    const Place corner = in_window({b.x, b.y});
    b.x = corner.x;
    b.y = corner.y;
    std::string spread = output_of("import -window " + window_ + " -crop " + std::to_string(b.width) + "x" + std::to_string(b.height) +
                                   "+" + std::to_string(b.x) + "+" + std::to_string(b.y) +
                                   " +repage -format '%[fx:standard_deviation]' info: 2>/dev/null");
    return !spread.empty() && std::strtod(spread.c_str(), nullptr) > 0.01;
  }
  // Whether the page is drawn (the navigation column's tint beside the section's background;
  // a window still being drawn is one colour) and the place differs from the column's blank.
  bool marked(Place place) {
    const std::string blank = colour(kNavBlank), background = colour(kContentBlank), here = colour(place);
    return !blank.empty() && !background.empty() && !here.empty() && blank != background && here != blank;
  }
  // Whether the section of that navigation item is open: its item is tinted.
  bool opened(Place item) { return marked(item); }
  // Whether the navigation column's foot shows a signed-in user (their initial on its disc)
  // rather than the sign-in link, which leaves that place blank.
  bool shows_a_user() { return marked(kAccountAvatar); }
  // Whether a primary button shows at the place (the colour of "New Voice Note").
  bool primary(Place p) { return colour(p) == colour(kNewVoiceNote); }
  // Clicks the navigation item until its section is open; false when it never opens.
  bool open(Place item) {
    return eventually([&] {
      click(item);
      return opened(item);
    });
  }

  void screenshot(const std::string& name) {
    const fs::path shots = fs::path(MIVONA_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    output_of("import -window " + window_ + " '" + (shots / (shots_ + "-" + name + ".png")).string() + "' 2>/dev/null");
  }

 private:
  // A point of the page in the window's coordinates: the page (1120×740) sits at the foot of
  // the window under its header bar, inside the same frame on each side.
  Place in_window(Place p) {
    const std::string geometry = output_of("xdotool getwindowgeometry --shell " + window_ + " 2>/dev/null");
    auto value = [&](const std::string& key) {
      const size_t at = geometry.find(key + "=");
      return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    const int frame = std::max(0, (value("WIDTH") - kPageWidth) / 2);
    const int top = std::max(0, value("HEIGHT") - kPageHeight - frame);
    return {p.x + frame, p.y + top};
  }

  std::string shots_;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_;
  std::string window_;
};

// Sends the recording the transcript view shows, from its send control and then the Send of
// the menu that opens, with a picture of the menu named `shot`.
inline void send_shown_recording(MainPage& page, const std::string& shot) {
  page.click(kSendControl);
  ASSERT_TRUE(eventually([&] { return page.primary(kMenuSend); })) << "the send menu shows no Send button";
  page.screenshot(shot);
  page.click(kMenuSend);
}

}  // namespace main_page
