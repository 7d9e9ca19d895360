/*
 * Checks what can be learned about a call from an application's accessibility tree: whether Zoom's
 * menu shows the user as muted, and a text copy of the tree for a capture file. The tests build a
 * fake tree for process 42 and hand it to `calls::read`, `calls::describe` or `calls::capture`. A
 * copy is an indented walk with limits on depth, elements and time, and a fake clock lets the time
 * limit be tested without waiting.
 */
#include "core/calls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::accessibility::ElementRef;
using platform::accessibility::Role;
using platform::accessibility::fake::FakeElement;

// Declaration order matters: the fakes are installed in `app`, `tree` refers to one of them, and
// `root` is added through `tree`.
struct Call {
  platform::fake::FakeApp app;
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  platform::accessibility::fake::FakeAccessibility& tree = *fakes.accessibility;
  testing_time::FakeClock clock;
  ElementRef root = tree.add(FakeElement{.role = Role::application, .name = "zoom", .pid = 42});

  // A menu bar in a window, holding `item` with a menu of these titles.
  void menu(const std::string& item, const std::vector<std::string>& titles) {
    // The titles end up five levels below the application: window, menu bar, `item`, its menu,
    // then the entries.
    auto window = tree.add(FakeElement{.role = Role::window}, root);
    auto bar = tree.add(FakeElement{.role = Role::menu_bar}, window);
    auto top = tree.add(FakeElement{.role = Role::menu_item, .name = item}, bar);
    auto list = tree.add(FakeElement{.role = Role::menu}, top);
    for (const auto& t : titles) tree.add(FakeElement{.role = Role::menu_item, .name = t}, list);
  }
  std::string dump(ax::Element from, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    // `describe` appends to `out` and keeps its tally in `count`, both owned by the caller, so a
    // fresh dump starts with an empty text and 0.
    int count = 0;
    calls::describe(from, 0, out, count, clock, deadline);
    return out;
  }
  ax::Element application() { return ax::Element::application(app, 42); }
};

TEST(CallReading, ZoomsMeetingMenuSaysWhetherTheUserIsMuted) {
  struct Case {
    const char* item;
    std::vector<std::string> titles;
    // The entry names the action on offer, so "Mute audio" means not muted yet and "Unmute audio"
    // means muted.
    std::optional<bool> muted;
  } cases[] = {
      {"Meeting", {"Mute Audio", "Start Video"}, false},
      {"Meeting", {"UNMUTE AUDIO"}, true},
      {"Meeting", {"Mute audio", "Unmute audio"}, true},
      {"Meeting", {"Start Video"}, std::nullopt},
      {"Meeting", {"Mute audio now"}, std::nullopt},
      {"meeting", {"Mute audio"}, std::nullopt},
      {"View", {"Mute audio"}, std::nullopt},
  };
  // Entries match as whole titles in either letter case, so "Mute audio now" gives no answer,
  // while the menu's own name needs its capital M. With both entries present, "Unmute audio"
  // decides.
  for (const auto& c : cases) {
    Call call;
    call.menu(c.item, c.titles);
    auto state = calls::read(call.app, 42, "us.zoom.xos");
    EXPECT_EQ(state.muted, c.muted) << c.item << " " << c.titles[0];
    EXPECT_FALSE(state.speaking);
  }
}

TEST(CallReading, OtherApplicationsAreNotReadAndAMissingOneIsUndetermined) {
  Call call;
  call.menu("Meeting", {"Unmute audio"});
  // Forgets any requests recorded so far, so the check for none concerns the read alone.
  call.tree.clear_requests();
  auto other = calls::read(call.app, 42, "com.microsoft.teams2");
  // `muted` is an optional, so this asks for no answer at all; an answer of false, meaning not
  // muted, would fail here.
  EXPECT_FALSE(other.muted);
  EXPECT_TRUE(call.tree.requests().empty()) << "no request for an application without a reader";
  EXPECT_FALSE(calls::read(call.app, 7, "us.zoom.xos").muted) << "no such process";
  for (const auto& r : call.tree.requests()) EXPECT_EQ(r.timeout, 300ms) << r.op;
}

TEST(CallCapture, OneLinePerElementWithQuotedCutAttributesAndNoPasswordText) {
  Call call;
  // The quotes and the newline in the title must come out escaped, or this one element would take
  // two lines.
  auto window = call.tree.add(FakeElement{.role = Role::window, .name = "Zoom \"Meeting\"\n"}, call.root);
  auto panel = call.tree.add(FakeElement{.role = Role::panel}, window);
  call.tree.add(FakeElement{.role = Role::button, .name = "Mute audio"}, panel);
  // The text has 302 characters, so the cut at 200 falls before the tab and the control character.
  call.tree.add(FakeElement{.role = Role::text_field, .text = std::string(300, 'a') + "\t\x01"}, panel);
  call.tree.add(FakeElement{.role = Role::password_text, .description = "Passcode", .text = "hunter2"}, panel);
  std::string out = call.dump(call.application(), call.clock.now() + 5s);
  auto lines = stores_test::lines_of(out);
  // Application, window, panel, button and two fields make six. Each level indents by two spaces,
  // so the button at depth 3 starts after six.
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], "AXApplication AXTitle=\"zoom\"");
  EXPECT_EQ(lines[1], "  AXWindow AXTitle=\"Zoom \\\"Meeting\\\"\\n\"");
  EXPECT_EQ(lines[3], "      AXButton AXTitle=\"Mute audio\"");
  EXPECT_EQ(lines[4], "      AXTextField AXValue=\"" + std::string(200, 'a') + "\"") << "cut at 200 characters";
  EXPECT_EQ(lines[5], "      AXTextField AXSubrole=\"AXSecureTextField\" AXDescription=\"Passcode\" AXHelp=\"Passcode\"")
      << "a toolkit without help texts of its own gives the description";
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

// Web content: the help text and the elements' classes (their "class" object attribute).
TEST(CallCapture, WebElementsGiveTheirHelpTextAndClasses) {
  struct Case {
    std::optional<std::string> help;
    std::map<std::string, std::string> attributes;
    std::string line;
  } cases[] = {
      {"Turn the microphone off", {{"class", "btn  mute-button\tprimary"}, {"tag", "button"}},
       "  AXButton AXTitle=\"Mute\" AXHelp=\"Turn the microphone off\" classes=\"btn mute-button primary\""},
      {"", {{"class", "say \"hi\""}}, "  AXButton AXTitle=\"Mute\" classes=\"say \\\"hi\\\"\""},
      {"", {{"class", " "}}, "  AXButton AXTitle=\"Mute\""},
      {"", {{"tag", "button"}}, "  AXButton AXTitle=\"Mute\""},
  };
  // A run of spaces and tabs between classes becomes one space. A blank or absent `class` leaves
  // that part out, as an empty help text does for AXHelp.
  for (const auto& c : cases) {
    Call call;
    call.tree.add(FakeElement{.role = Role::button, .name = "Mute", .help = c.help, .attributes = c.attributes},
                  call.root);
    auto lines = stores_test::lines_of(call.dump(call.application(), call.clock.now() + 5s));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST(CallCapture, ControlCharactersAreEscaped) {
  Call call;
  // The zero character is appended separately because a string built from a literal ends at the
  // first one.
  call.tree.add(FakeElement{.role = Role::label, .text = std::string("a\\b\r\x01") + std::string(1, '\0') + "c"},
                call.root);
  auto lines = stores_test::lines_of(call.dump(call.application(), call.clock.now() + 5s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  AXStaticText AXValue=\"a\\\\b\\r\\u{1}\\0c\"");
}

// Moves a second forward each time it is read: a tree that answers slowly.
struct SlowClock : testing_time::FakeClock {
  std::chrono::steady_clock::time_point now() override {
    advance(1s);
    return FakeClock::now();
  }
};

TEST(CallCapture, ADumpStopsAtDepthFortyAtItsElementLimitAndAtItsDeadline) {
  Call call;
  ElementRef at = call.root;
  // Ten panels more than the limit lets through: the application is at depth 0 and the panels at
  // depths 1 to 40 are written.
  for (int i = 0; i < 50; ++i) at = call.tree.add(FakeElement{.role = Role::panel}, at);
  EXPECT_EQ(stores_test::lines_of(call.dump(call.application(), call.clock.now() + 5s)).size(), 41u)
      << "the application and 40 levels below it";

  SlowClock slow;
  std::string out;
  int count = 0;
  // Working out the deadline takes the first reading, at second 1, which puts it at second 6. With
  // one reading for each element, seconds 2 to 5 give four lines and second 6 ends the copy.
  calls::describe(call.application(), 0, out, count, slow, slow.now() + 5s);
  EXPECT_EQ(stores_test::lines_of(out).size(), 4u) << "a copy ends at its deadline";

  out.clear();
  // The tally comes from the caller, so starting at 19,999 tests the limit without building a huge
  // tree.
  count = 19999;
  calls::describe(call.application(), 0, out, count, call.clock, call.clock.now() + 5s);
  EXPECT_EQ(stores_test::lines_of(out).size(), 1u) << "the 20,000th element is the last";
}

TEST(CallCapture, IsWrittenPrivatelyUnderTheMillisecondsSinceTheStart) {
  // The number is padded with zeros to eight digits, and a longer one is kept whole.
  EXPECT_EQ(calls::capture_file("/r", 5), std::filesystem::path("/r/calls/00000005.txt"));
  EXPECT_EQ(calls::capture_file("/r", 123456789), std::filesystem::path("/r/calls/123456789.txt"));

  Call call;
  stores_test::TempDir dir;
  ASSERT_TRUE(calls::capture(call.app, 42, dir.path(), 1234, call.clock));
  auto file = dir.path() / "calls" / "00001234.txt";
  EXPECT_EQ(stores_test::read_file(file), "AXApplication AXTitle=\"zoom\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A plain file stands where a directory is needed, so `calls` can't be made beneath it.
  stores_test::write_file(dir.path() / "blocked", "");
  EXPECT_FALSE(calls::capture(call.app, 42, dir.path() / "blocked", 1, call.clock)) << "the file system's error";
}

}  // namespace
