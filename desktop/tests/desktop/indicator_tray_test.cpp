// The tray on a real GTK desktop (Xvfb and a session bus, with or without a tray host): the
// menu's items, clicks, check marks without echo, and the image file the indicator shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/tray_icons.hpp"
#include "loop_app.hpp"
#include "platform/tray/linux/indicator_tray.hpp"
#include "status_notifier_watcher.hpp"

namespace {

using platform::tray::IconLook;
using platform::tray::Kind;
using platform::tray::indicator::IndicatorTray;

std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("mivona-tray-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

IconLook look() {
  IconLook s;
  s.id = "main";
  s.image.assign(tray::icons::idle.begin(), tray::icons::idle.end());
  s.is_template = true;
  s.tooltip = "Mivona";
  s.menu = {
      {"status", Kind::item, "Ready — hold Alt+Space to dictate", "", false, false},
      {"", Kind::separator, "", "", true, false},
      {"settings", Kind::item, "Settings…", "CmdOrCtrl+,", true, false},
      {"debug", Kind::check, "Debug Panel", "", true, false},
      {"quit", Kind::item, "Quit Mivona Completely", "", true, false},
  };
  return s;
}

// The pixel at (x, y) of a PNG file: {r, g, b, a}.
std::array<int, 4> pixel(const std::filesystem::path& file, int x, int y) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (!pb) {
    ADD_FAILURE() << (error ? error->message : "unreadable");
    if (error) g_error_free(error);
    return {};
  }
  const guchar* p = gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  std::array<int, 4> out{p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pb) ? p[3] : 255};
  g_object_unref(pb);
  return out;
}

size_t files_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A small opaque PNG of one grey.
std::vector<uint8_t> solid_png(int shade) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pb, (guint32(shade) << 24) | (guint32(shade) << 16) | (guint32(shade) << 8) | 0xFF);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr));
  std::vector<uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pb);
  return out;
}

TEST(IndicatorTray, ShowsTheMenuReportsClicksAndFollowsChanges) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  auto dir = scratch_dir();
  std::vector<std::string> clicks;
  {
    IndicatorTray tray(dir);
    EXPECT_FALSE(tray.exists("main"));
    ASSERT_TRUE(tray.create(look(), [&](const std::string& id) { clicks.push_back(id); }));
    EXPECT_TRUE(tray.exists("main"));
    EXPECT_FALSE(tray.exists("other"));

    GtkWidget* status = tray.item_widget("status");
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(status)), "Ready — hold Alt+Space to dictate");
    EXPECT_FALSE(gtk_widget_get_sensitive(status));
    EXPECT_EQ(tray.item_widget(""), nullptr);

    ASSERT_TRUE(tray.set_text("status", "Transcribing…"));
    ASSERT_TRUE(tray.set_enabled("status", true));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(status)), "Transcribing…");
    EXPECT_TRUE(gtk_widget_get_sensitive(status));
    EXPECT_FALSE(tray.set_text("nope", "x"));
    EXPECT_FALSE(tray.set_checked("status", true)) << "only check items have a check mark";

    gtk_menu_item_activate(GTK_MENU_ITEM(tray.item_widget("settings")));
    gtk_menu_item_activate(GTK_MENU_ITEM(tray.item_widget("debug")));
    // Setting the check mark from the program is not a click.
    ASSERT_TRUE(tray.set_checked("debug", false));
    ASSERT_TRUE(tray.set_checked("debug", true));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(tray.item_widget("debug"))));
    gtk_menu_item_activate(GTK_MENU_ITEM(tray.item_widget("quit")));
    EXPECT_EQ(clicks, (std::vector<std::string>{"settings", "debug", "quit"}));

    // The template glyph is drawn light where the bars are, with a dark rim beside them, and
    // is left transparent far from them.
    auto first = tray.icon_file();
    ASSERT_TRUE(std::filesystem::exists(first));
    auto centre = pixel(first, 32, 32);
    EXPECT_GT(centre[0], 200);
    EXPECT_EQ(centre[3], 255);
    EXPECT_EQ(pixel(first, 1, 1)[3], 0);

    // A new image gets a file of its own; one shown before is shown from its file again, not
    // written anew; an undecodable one changes nothing.
    ASSERT_TRUE(tray.set_icon(tray::icons::recording));
    auto second = tray.icon_file();
    EXPECT_NE(second, first);
    const auto written = std::filesystem::last_write_time(first);
    ASSERT_TRUE(tray.set_icon(tray::icons::idle));
    EXPECT_EQ(tray.icon_file(), first);
    EXPECT_EQ(std::filesystem::last_write_time(first), written);
    ASSERT_TRUE(tray.set_icon(tray::icons::recording));
    EXPECT_EQ(tray.icon_file(), second);
    EXPECT_EQ(files_in(dir), 2u);
    const uint8_t garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(tray.set_icon(garbage));
    EXPECT_EQ(tray.icon_file(), second);

    // Not a template: shown as drawn (black bars).
    ASSERT_TRUE(tray.set_icon_as_template(false));
    EXPECT_LT(pixel(tray.icon_file(), 27, 32)[0], 30);

    // Files don't pile up: many different images leave the files of the last few only, the
    // one shown among them.
    for (int shade = 0; shade < 3 * int(IndicatorTray::kKeptImages); ++shade) ASSERT_TRUE(tray.set_icon(solid_png(shade)));
    EXPECT_EQ(files_in(dir), IndicatorTray::kKeptImages);
    EXPECT_TRUE(std::filesystem::exists(tray.icon_file()));
    EXPECT_EQ(pixel(tray.icon_file(), 5, 5)[0], 3 * int(IndicatorTray::kKeptImages) - 1);
    desktop_test::pump_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir, ec)) << "the image files are removed with the tray";
  std::filesystem::remove_all(dir, ec);
}

// Whether the icon is shown follows the tray host: none on the bus (the test session has no
// tray, as stock GNOME), one that appears and takes the item, and the host going away again.
TEST(IndicatorTray, IsShownOnlyWhileATrayHostIsThere) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  auto dir = scratch_dir();
  IndicatorTray tray(dir);
  EXPECT_FALSE(tray.shown()) << "shown before it exists";
  ASSERT_TRUE(tray.create(look(), [](const std::string&) {}));
  // Without a watcher's name on the bus nothing can report the icon as shown.
  EXPECT_FALSE(tray.shown());
  {
    desktop_test::StatusNotifierWatcher host;
    ASSERT_TRUE(host.serving());
    ASSERT_TRUE(desktop_test::pump_until([&] { return !host.items().empty(); }, std::chrono::seconds(15)))
        << "the icon never registered with the tray host";
    EXPECT_TRUE(tray.shown());
  }
  EXPECT_TRUE(desktop_test::pump_until([&] { return !tray.shown(); }, std::chrono::seconds(15)))
      << "still shown after the host went away";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(IndicatorTray, ACreationWithAnUndecodableImageFails) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  IndicatorTray tray(scratch_dir());
  IconLook s = look();
  s.image = {1, 2, 3};
  auto r = tray.create(s, [](const std::string&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "couldn't create the tray icon");
  EXPECT_FALSE(tray.exists("main"));
}

}  // namespace
