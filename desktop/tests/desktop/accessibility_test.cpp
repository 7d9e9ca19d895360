// Accessibility elements, the caret, the focused field and the frontmost window, read from a
// real GTK application (the fixture program) over AT-SPI under X.
#include <gtest/gtest.h>


#include <condition_variable>
#include <future>
#include <mutex>

#include "core/ax.hpp"
#include "core/caret.hpp"
#include "core/paste.hpp"
#include "desktop_session.hpp"
#include "loop_app.hpp"
#include "platform/accessibility/linux/atspi_accessibility.hpp"

#include <webkit2/webkit2.h>
// Xlib came with the session's header, its Status taken back there; GDK's X header needs it.
#define Status int
#include <gdk/gdkx.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using desktop_test::Fixture;

struct Accessibility : ::testing::Test {
  std::unique_ptr<Fixture> fixture;
  void SetUp() override {
    desktop_test::install_facilities();
    fixture = std::make_unique<Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture");
    ASSERT_TRUE(fixture->expect("ready", 10s)) << "the fixture program didn't start";
    ASSERT_TRUE(fixture->expect("focused Entry"));
  }
  void TearDown() override { fixture.reset(); }

  // The focused field once its role is `role`.
  std::optional<caret::FocusedField> field_with_role(const std::string& role) {
    return ax::wait_for(5s, [&]() -> std::optional<caret::FocusedField> {
      auto f = caret::imp::focused_field(desktop_test::main_loop_app());
      if (f && f->element.string("AXRole") == role) return f;
      return std::nullopt;
    });
  }
  // The system-wide focused element once it belongs to `pid` and has the title `title`.
  std::optional<ax::Element> focused_element(int32_t pid, const std::string& title) {
    return ax::wait_for(5s, [&]() -> std::optional<ax::Element> {
      ax::Element system = ax::Element::system_wide(desktop_test::main_loop_app());
      system.set_timeout(caret::kTimeout);
      auto v = system.attribute("AXFocusedUIElement");
      if (!v) return std::nullopt;
      auto e = std::get<ax::Element>(*v);
      if (e.pid() == pid && e.string("AXTitle") == title) return e;
      return std::nullopt;
    });
  }
};

TEST_F(Accessibility, CaretOfTheFocusedEntryMovesAsTextIsTyped) {
  auto field = field_with_role("AXTextField");
  ASSERT_TRUE(field) << "the entry never showed up as the focused field";
  EXPECT_EQ(field->element.pid(), fixture->pid());

  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "a"));
  ASSERT_TRUE(fixture->reaches("entry a"));
  auto first = ax::wait_for(5s, [] { return caret::imp::caret(desktop_test::main_loop_app()); });
  ASSERT_TRUE(first);
  EXPECT_GT(first->height, 0);
  EXPECT_EQ(first->width, 0);

  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "bbbbbbbb"));
  ASSERT_TRUE(fixture->reaches("entry abbbbbbbb"));
  auto moved = ax::wait_for(5s, [&]() -> std::optional<ScreenRect> {
    auto c = caret::imp::caret(desktop_test::main_loop_app());
    if (c && c->x > first->x + 20) return c;
    return std::nullopt;
  });
  ASSERT_TRUE(moved) << "the caret stayed at x " << first->x;
  EXPECT_EQ(moved->y, first->y);

  // The caret lies inside the entry's frame, in the same coordinates.
  auto frame = field->element.attribute("AXFrame");
  ASSERT_TRUE(frame);
  auto box = std::get<ScreenRect>(*frame);
  EXPECT_GE(moved->x, box.x);
  EXPECT_LE(moved->x, box.x + box.width);
  EXPECT_GE(moved->y, box.y);
  EXPECT_LE(moved->y + moved->height, box.y + box.height);

  auto location = caret::locate(desktop_test::main_loop_app());
  EXPECT_TRUE(std::holds_alternative<caret::Caret>(location));
}

// The back end tells its focus receiver when the focus moves in another program, and by then
// its focused element is the new one.
TEST_F(Accessibility, AFocusMoveIsToldToTheReceiver) {
  ASSERT_TRUE(field_with_role("AXTextField")) << "the entry never showed up as the focused field";
  auto facility = desktop_test::main_loop_app().facility<platform::accessibility::Accessibility>();
  ASSERT_TRUE(facility);
  struct Told {
    std::mutex mutex;
    std::condition_variable cv;
    int times = 0;
  };
  auto told = std::make_shared<Told>();
  facility->on_focus_change([told] {
    std::lock_guard lock(told->mutex);
    ++told->times;
    told->cv.notify_all();
  });
  fixture->send("focus password");
  ASSERT_TRUE(fixture->expect("focused Password"));
  {
    std::unique_lock lock(told->mutex);
    EXPECT_TRUE(told->cv.wait_for(lock, 10s, [&] { return told->times > 0; })) << "no focus change was told";
  }
  facility->on_focus_change(nullptr);
  auto focused = facility->focused_element(caret::kTimeout);
  ASSERT_TRUE(focused);
  EXPECT_EQ(facility->role(*focused, caret::kTimeout), platform::accessibility::Role::password_text);
}

TEST_F(Accessibility, TheTextViewIsATextAreaAndItsTextIsReadable) {
  fixture->send("focus view");
  ASSERT_TRUE(fixture->expect("focused Notes"));
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "two\nlines"));
  ASSERT_TRUE(fixture->reaches("view two\\nlines"));
  auto field = field_with_role("AXTextArea");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->element.string("AXValue"), "two\nlines");
  auto range = field->element.attribute("AXSelectedTextRange");
  ASSERT_TRUE(range);
  EXPECT_EQ(std::get<ax::Range>(*range).location, 9);
  EXPECT_EQ(std::get<ax::Range>(*range).length, 0);
}

TEST_F(Accessibility, APasswordFieldIsNeverTheFocusedFieldAndItsTextIsNeverRead) {
  fixture->send("focus password");
  ASSERT_TRUE(fixture->expect("focused Password"));
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "secret"));
  ASSERT_TRUE(fixture->expect("password changed"));
  auto password = focused_element(fixture->pid(), "Password");
  ASSERT_TRUE(password) << "the password field never showed up as the focused element";
  EXPECT_EQ(password->string("AXSubrole"), "AXSecureTextField");
  EXPECT_FALSE(caret::imp::focused_field(desktop_test::main_loop_app()));
  EXPECT_FALSE(password->attribute("AXValue"));
  EXPECT_FALSE(password->attribute("AXSelectedTextRange"));
  EXPECT_FALSE(password->attribute("AXNumberOfCharacters"));
  EXPECT_FALSE(password->attribute_for("AXStringForRange", ax::Value(ax::Range{0, 3})));
}

TEST_F(Accessibility, OurOwnWindowsAreSkipped) {
  // A window of this process with a focused entry that holds text.
  desktop_test::LoopApp& app = desktop_test::main_loop_app();
  GtkWidget* window = app.run_on_main([] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(w), 600, 400);
    GtkWidget* entry = gtk_entry_new();
    atk_object_set_name(gtk_widget_get_accessible(entry), "Own entry");
    gtk_entry_set_text(GTK_ENTRY(entry), "private");
    gtk_container_add(GTK_CONTAINER(w), entry);
    gtk_widget_show_all(w);
    gtk_window_present(GTK_WINDOW(w));
    gtk_widget_grab_focus(entry);
    return w;
  }).value();
  auto own = focused_element(static_cast<int32_t>(getpid()), "Own entry");
  if (!own) {
    // Without a window manager the new window gets the focus only when asked explicitly.
    EXPECT_TRUE(app.run_on_main([window] { gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME); }));
    own = focused_element(static_cast<int32_t>(getpid()), "Own entry");
  }
  ASSERT_TRUE(own) << "our own entry never showed up as the focused element";
  EXPECT_EQ(own->string("AXRole"), "AXTextField");
  EXPECT_FALSE(caret::imp::focused_field(desktop_test::main_loop_app()));
  EXPECT_FALSE(own->attribute("AXValue"));

  // The frontmost window of another process is still the fixture's, though ours is on top.
  auto frontmost = caret::imp::window(desktop_test::main_loop_app());
  ASSERT_TRUE(frontmost);
  EXPECT_EQ(frontmost->x, 100);
  EXPECT_EQ(frontmost->y, 80);
  EXPECT_TRUE(app.run_on_main([window] { gtk_widget_destroy(window); }));
}

TEST_F(Accessibility, TheButtonIsFoundByItsLabelAndPressed) {
  auto app = ax::wait_for(5s, [&]() -> std::optional<ax::Element> {
    ax::Element e = ax::Element::application(desktop_test::main_loop_app(), fixture->pid());
    if (e.string("AXRole") == "AXApplication") return e;
    return std::nullopt;
  });
  ASSERT_TRUE(app);
  app->set_timeout(1s);
  EXPECT_EQ(app->string("AXTitle"), "insertion-fixture");
  auto windows = app->attribute("AXWindows");
  ASSERT_TRUE(windows);
  ASSERT_EQ(std::get<std::vector<ax::Element>>(*windows).size(), 1u);
  EXPECT_EQ(std::get<std::vector<ax::Element>>(*windows)[0].string("AXTitle"), "Insertion fixture");

  EXPECT_FALSE(app->find_within([](const ax::Element& e) { return ax::is_button(e, "Press me..."); }, 0));
  auto button = app->find_within([](const ax::Element& e) { return ax::is_button(e, "Press me"); }, 0);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->ancestor("AXWindow")->string("AXTitle"), "Insertion fixture");
  EXPECT_TRUE(button->press());
  EXPECT_TRUE(fixture->expect("clicked"));
}

TEST_F(Accessibility, FrontmostNamesTheFixtureAndItsWindow) {
  auto front = ax::wait_for(5s, [&]() -> std::optional<caret::Frontmost> {
    auto f = caret::imp::frontmost(desktop_test::main_loop_app());
    if (f && f->pid == fixture->pid() && f->focused) return f;
    return std::nullopt;
  });
  ASSERT_TRUE(front);
  EXPECT_EQ(front->title, "insertion-fixture");
  EXPECT_EQ(front->focused->string("AXTitle"), "Entry");

  auto woken = caret::imp::wake_frontmost_app(desktop_test::main_loop_app(), {});
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->first, fixture->pid());
  EXPECT_FALSE(caret::imp::wake_frontmost_app(desktop_test::main_loop_app(), {fixture->pid()}));

  // No window manager runs here: the X server's stacking order stands in.
  auto window = caret::imp::window(desktop_test::main_loop_app());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->x, 100);
  EXPECT_EQ(window->y, 80);
  EXPECT_GE(window->width, 420);
}

// A field of the program's own page (a web view, whose page runs in a process of WebKit's) is a
// field of one of the program's own windows: it is no focused field for the hint or the caret.
// The page lives on this thread's loop, as the program's pages live on its main thread.
TEST(OwnWindows, AFieldOfTheProgramsOwnPageIsNoOtherApplicationsField) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  desktop_test::LoopApp app;
  app.facilities().install<platform::accessibility::Accessibility>(
      std::make_shared<platform::accessibility::atspi::AtspiAccessibility>([] { return platform::ScreenSpace{}; }));
  // Accessibility calls wait for answers, some from this process: they run beside the loop.
  auto beside_the_loop = [](auto fn) {
    auto f = std::async(std::launch::async, fn);
    desktop_test::pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 10s);
    return f.get();
  };

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<input id=t value=mine>", "about:blank");
  ASSERT_TRUE(desktop_test::pump_until([&] { return gtk_widget_get_mapped(window); }));
  // No window manager runs here: give the window the keyboard directly.
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), GDK_WINDOW_XID(gtk_widget_get_window(window)),
                 RevertToParent, CurrentTime);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  std::optional<ax::Element> page_field;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!page_field && std::chrono::steady_clock::now() < until) {
    // The field takes the focus again each turn: a move the desktop's accessibility didn't hear
    // of (the page not known to it yet) is heard the next time.
    webkit_web_view_evaluate_javascript(view, "document.getElementById('t')?.blur(); document.getElementById('t')?.focus()", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    page_field = beside_the_loop([&app]() -> std::optional<ax::Element> {
      ax::Element system = ax::Element::system_wide(app);
      system.set_timeout(caret::kTimeout);
      auto v = system.attribute("AXFocusedUIElement");
      if (!v) return std::nullopt;
      auto e = std::get<ax::Element>(*v);
      if (e.string("AXRole") != "AXTextField") return std::nullopt;
      return e;
    });
    if (!page_field) desktop_test::pump_until([] { return false; }, 100ms);
  }
  ASSERT_TRUE(page_field) << "the page's field never had the focus";
  EXPECT_EQ(page_field->pid(), static_cast<int32_t>(getpid())) << "the page's process counts as the program's own";
  EXPECT_FALSE(beside_the_loop([&app] { return caret::imp::focused_field(app); }));
  gtk_widget_destroy(window);
}
}  // namespace
