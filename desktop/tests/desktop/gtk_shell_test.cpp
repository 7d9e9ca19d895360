// The shell on GTK: the main window's menu and its keys, the task-bar hint and the session's
// end.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <csignal>
#include <map>
#include <string>

#include "core/app_window.hpp"
#include "loop_app.hpp"
#include "program_run.hpp"
#include "platform/shell/linux/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using desktop_test::pump_until;
using platform::shell::Presence;
using platform::shell::gtk::GtkShell;

// A main window that notes a request to close instead of closing. The signal holds a pointer to
// this object, so it must stay where it was built.
struct Window {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool close_requested = false;
  Window() {
    gtk_window_set_default_size(GTK_WINDOW(widget), 300, 200);
    g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       static_cast<Window*>(self)->close_requested = true;
                       // TRUE stops GTK's default answer, which destroys the window. The widget
                       // stays valid for further cases and for the destructor.
                       return TRUE;
                     }),
                     this);
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
  }
  ~Window() { gtk_widget_destroy(widget); }
  GtkWindow* window() { return GTK_WINDOW(widget); }
  bool focused() { return gtk_window_has_toplevel_focus(window()); }
};

// Sets the program's own application menu through the shell; the ids of the items chosen
// go to `items` when given.
::testing::AssertionResult set_program_menu(GtkShell& shell, std::vector<std::string>* items = nullptr) {
  // The app lives only for this call; what remains is the menu in the shell and a handler holding
  // the pointer to items. That vector must therefore exist whenever an item is chosen later.
  desktop_test::LoopApp app;
  auto menu = app_window::menu(app);
  if (!menu) return ::testing::AssertionFailure() << "no menu: " << menu.error().full();
  auto set = shell.set_menu(*menu, [items](const std::string& id) {
    if (items) items->push_back(id);
  });
  if (!set) return ::testing::AssertionFailure() << "menu not set: " << set.error().full();
  return ::testing::AssertionSuccess();
}

TEST(GtkShell, MenuKeysOfTheMainWindowReachTheMenuHandler) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Window main;
  // The shell asks for its windows by label, and this lookup knows just "main".
  GtkShell shell([&](std::string_view label) { return label == "main" ? main.window() : nullptr; });
  std::vector<std::string> items;
  ASSERT_TRUE(set_program_menu(shell, &items));
  // No window manager runs under the test display: give the window the keyboard directly.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main.widget); }));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // X answers with an error when the focus goes to a window that isn't viewable, hence the wait
  // for mapping first.
  XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(main.widget)), RevertToParent, CurrentTime);
  // The focus change comes back as an event. Keys sent before GTK has handled it could miss the
  // window's menu keys.
  ASSERT_TRUE(pump_until([&] { return main.focused(); }));

  desktop_test::UserKeys kb;
  kb.chord({XK_Control_L}, XK_q);
  kb.chord({XK_Control_L}, XK_comma);
  kb.chord({XK_Control_L}, XK_0);
  ASSERT_TRUE(pump_until([&] { return items.size() >= 3; }));
  // The ids come in the order the keys were sent. The handler merely records them, so Ctrl+Q ends
  // nothing here.
  EXPECT_EQ(items, (std::vector<std::string>{"app_quit", "app_settings", "app_library"}));
  // Closing doesn't go through the menu handler; it shows as a delete-event on the window.
  kb.chord({XK_Control_L}, XK_w);
  EXPECT_TRUE(pump_until([&] { return main.close_requested; })) << "Ctrl+W didn't ask the window to close";
}

// The header bar's menu button of a window, or null.
GtkMenuButton* menu_button(GtkWindow* window) {
  GtkWidget* bar = gtk_window_get_titlebar(window);
  if (!bar || !GTK_IS_HEADER_BAR(bar)) return nullptr;
  GtkMenuButton* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_MENU_BUTTON(l->data)) found = GTK_MENU_BUTTON(l->data);
  // Frees the list itself; the widgets still belong to the header bar.
  g_list_free(children);
  return found;
}

// The button owns the menu, so callers must not unref it.
GtkMenu* primary_menu(GtkWindow* window) {
  GtkMenuButton* button = menu_button(window);
  return button ? gtk_menu_button_get_popup(button) : nullptr;
}

// The menu as a user reads it: each item's title and the keys shown beside it, "-" for a
// separator, "(off)" after an item that can't be chosen.
std::vector<std::string> rows(GtkMenu* menu) {
  // Builds the text from the widgets rather than from the menu description, so it tests what the
  // shell really made of it.
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("-");
      continue;
    }
    std::string row = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    guint key = 0;
    GdkModifierType mods{};
    // The key stays 0 for an item without an accelerator, and then nothing is added to its title.
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
    if (key) {
      // Turns the key into the text GTK shows, such as "Ctrl+Q" for q with Control. The string is
      // the caller's to free.
      gchar* keys = gtk_accelerator_get_label(key, mods);
      row += std::string("  ") + keys;
      g_free(keys);
    }
    if (!gtk_widget_get_sensitive(item)) row += " (off)";
    out.push_back(row);
  }
  g_list_free(children);
  return out;
}

// Titles must match exactly, including the single "…" character of "Settings…". The result is null
// when none does, and the last match when several do.
GtkMenuItem* item_titled(GtkMenu* menu, const std::string& title) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next)
    if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data) && gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)) == title)
      found = GTK_MENU_ITEM(l->data);
  g_list_free(children);
  return found;
}

TEST(GtkShell, TheApplicationMenuIsTheHeaderBarsMenuInOrderWithItsKeys) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Window main;
  gtk_window_set_title(main.window(), "Mivona");
  GtkShell shell([&](std::string_view label) { return label == "main" ? main.window() : nullptr; });
  ASSERT_TRUE(set_program_menu(shell));

  // Kept to compare with the title bar after the menu is set a second time.
  GtkWidget* bar = gtk_window_get_titlebar(main.window());
  ASSERT_TRUE(bar && GTK_IS_HEADER_BAR(bar)) << "the main window has no header bar";
  // The header bar must show the title the window was given before the menu was set.
  EXPECT_STREQ(gtk_header_bar_get_title(GTK_HEADER_BAR(bar)), "Mivona");
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)));
  GtkMenuButton* button = menu_button(main.window());
  ASSERT_NE(button, nullptr) << "the header bar has no menu button";
  const gchar* icon = nullptr;
  gtk_image_get_icon_name(GTK_IMAGE(gtk_button_get_image(GTK_BUTTON(button))), &icon, nullptr);
  EXPECT_STREQ(icon, "open-menu-symbolic");
  // The button shows an icon and no text, so a screen reader depends on this name.
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(button))), "Main Menu");
  ASSERT_NE(primary_menu(main.window()), nullptr);
  // Hiding the other programs and showing them again have no place here; the three menus
  // follow one another, parted by separators.
  EXPECT_EQ(rows(primary_menu(main.window())), (std::vector<std::string>{
                                                   "About Mivona", "-",                      //
                                                   "Settings…  Ctrl+,", "-",                 //
                                                   "Hide Mivona", "-",                       //
                                                   "Quit Mivona  Ctrl+Q", "-",               //
                                                   "Undo  Ctrl+Z", "Redo  Shift+Ctrl+Z", "-",  //
                                                   "Cut  Ctrl+X", "Copy  Ctrl+C", "Paste  Ctrl+V",
                                                   "Select All  Ctrl+A", "-",                        //
                                                   "Minimize  Ctrl+M", "Close Window  Ctrl+W", "-",  //
                                                   "Mivona  Ctrl+0"}));

  // A menu set again replaces the items in the same header bar.
  std::vector<platform::shell::Submenu> other{
      {"Mivona",
       {{platform::shell::Role::separator, "", "", "", true},
        {platform::shell::Role::item, "a", "First", "", true},
        {platform::shell::Role::separator, "", "", "", true},
        {platform::shell::Role::separator, "", "", "", true},
        {platform::shell::Role::item, "b", "Second", "CmdOrCtrl+B", false},
        {platform::shell::Role::separator, "", "", "", true}}}};
  // Six entries must become three rows: the separators at the start and end are dropped and the
  // double one in the middle becomes one. "CmdOrCtrl+B" reads as Ctrl+B, and the false flag makes
  // the second item one that can't be chosen.
  ASSERT_TRUE(shell.set_menu(other, [](const std::string&) {}));
  EXPECT_EQ(gtk_window_get_titlebar(main.window()), bar);
  EXPECT_EQ(rows(primary_menu(main.window())), (std::vector<std::string>{"First", "-", "Second  Ctrl+B (off)"}));
}

TEST(GtkShell, ChoosingAMenuItemReachesTheMenuHandlerOrClosesTheWindow) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Window main;
  GtkShell shell([&](std::string_view label) { return label == "main" ? main.window() : nullptr; });
  std::vector<std::string> items;
  ASSERT_TRUE(set_program_menu(shell, &items));
  GtkMenu* popup = primary_menu(main.window());
  ASSERT_NE(popup, nullptr);

  struct Case {
    const char* title;
    const char* id;  // null: the item asks the window to close
  };
  // Hiding the program counts as a request to close the window here, like Close Window, and
  // neither gives the handler an id.
  for (const Case& c : {Case{"Settings…", "app_settings"}, Case{"Quit Mivona", "app_quit"},
                        Case{"Mivona", "app_library"}, Case{"Hide Mivona", nullptr}, Case{"Close Window", nullptr}}) {
    SCOPED_TRACE(c.title);
    // Both records are cleared for each case, so an earlier item can't satisfy a later check.
    items.clear();
    main.close_requested = false;
    GtkMenuItem* item = item_titled(popup, c.title);
    ASSERT_NE(item, nullptr);
    // Activates the item directly, without opening the menu.
    gtk_menu_item_activate(item);
    if (c.id) {
      // Checked without running the main loop, so the handler has to be called during the
      // activation itself. The close request below is waited for instead.
      EXPECT_EQ(items, std::vector<std::string>{c.id});
      EXPECT_FALSE(main.close_requested);
    } else {
      EXPECT_TRUE(pump_until([&] { return main.close_requested; }));
      EXPECT_TRUE(items.empty());
    }
  }

  // From the keyboard: F10 opens the menu on its first item, Down passes the separator to
  // "Settings…", Return chooses it.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main.widget); }));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(main.widget)), RevertToParent, CurrentTime);
  ASSERT_TRUE(pump_until([&] { return main.focused(); }));
  items.clear();
  desktop_test::UserKeys kb;
  kb.tap(XK_F10);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popup)); })) << "F10 didn't open the menu";
  // Down moves on from the selected item. Sent before the first item is selected, it could land on
  // that one, and Return would choose the wrong entry.
  ASSERT_TRUE(pump_until([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(popup)) != nullptr; }));
  kb.tap(XK_Down);
  kb.tap(XK_Return);
  EXPECT_TRUE(pump_until([&] { return !items.empty(); }));
  // The list was cleared before F10, so this also shows that opening the menu and moving in it
  // choose nothing.
  EXPECT_EQ(items, std::vector<std::string>{"app_settings"});
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(popup)); }));
}

TEST(GtkShell, TheHeaderBarComesAboveThePageWhichKeepsItsSize) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* page = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), page);
  // The menu is set before the window is first shown, so the header bar is part of the first
  // layout.
  GtkShell shell([&](std::string_view label) { return label == "main" ? GTK_WINDOW(window) : nullptr; });
  ASSERT_TRUE(set_program_menu(shell));
  gtk_widget_show_all(window);
  GtkAllocation area{};
  ASSERT_TRUE(pump_until([&] {
    gtk_widget_get_allocation(page, &area);
    // GTK reports a size of 1 by 1 for a widget that hasn't been laid out yet, so a larger width
    // means the numbers are real.
    return gtk_widget_get_mapped(page) && area.width > 1;
  }));
  EXPECT_EQ(area.width, 400);
  // The header bar's height must be added to the window and not taken from the page: with a bar
  // of, say, 40 pixels, the page would otherwise be 260 high.
  EXPECT_EQ(area.height, 300);
  GtkAllocation bar{};
  gtk_widget_get_allocation(gtk_window_get_titlebar(GTK_WINDOW(window)), &bar);
  EXPECT_GT(bar.height, 0);
  // Both positions are measured in the same window, so the bar's lower edge may at most touch the
  // page's top.
  EXPECT_LE(bar.y + bar.height, area.y) << "the header bar overlaps the page";
  gtk_widget_destroy(window);
}

// Runs a script in the page and answers its result as text.
std::string page_value(WebKitWebView* view, const char* script) {
  // Evaluation is asynchronous, so the callback fills this record while the main loop is pumped
  // below, which makes the function work like a plain call.
  struct Wait {
    bool done = false;
    std::string value;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A script that fails gives no value, and the answer then stays an empty text.
        if (value) {
          gchar* text = jsc_value_to_string(value);
          w->value = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        // Set on failure too, so the wait below ends as soon as the evaluation does.
        w->done = true;
      },
      &wait);
  pump_until([&] { return wait.done; }, std::chrono::seconds(10));
  return wait.value;
}

TEST(GtkShell, EditingItemsActOnThePage) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  GtkShell shell([&](std::string_view label) { return label == "main" ? GTK_WINDOW(window) : nullptr; });
  ASSERT_TRUE(set_program_menu(shell));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<textarea id=t>hello menu</textarea>", "about:blank");
  // The page loads in the background, so the script is repeated until the text field exists. Each
  // try runs the main loop itself, which also lets the loading go on.
  ASSERT_TRUE(pump_until([&] { return page_value(view, "document.getElementById('t') ? 'yes' : 'no'") == "yes"; },
                         std::chrono::seconds(20)));
  // The field needs the focus, as the editing items act on whatever has it. The ", 1" makes the
  // script end in a plain number instead of the undefined that focus() returns.
  page_value(view, "document.getElementById('t').focus(), 1");
  GtkMenu* popup = primary_menu(GTK_WINDOW(window));
  ASSERT_NE(popup, nullptr);
  // The three steps build on each other: Cut needs the selection made here, and Undo needs the
  // cut.
  gtk_menu_item_activate(item_titled(popup, "Select All"));
  // The page runs in a process of its own and takes up the command some time after the activation,
  // so the result is polled for.
  EXPECT_TRUE(pump_until([&] { return page_value(view, "String(document.getSelection())") == "hello menu"; }))
      << "Select All didn't select the field's text";
  gtk_menu_item_activate(item_titled(popup, "Cut"));
  EXPECT_TRUE(pump_until([&] { return page_value(view, "document.getElementById('t').value") == ""; }))
      << "Cut left the text in place";
  gtk_menu_item_activate(item_titled(popup, "Undo"));
  EXPECT_TRUE(pump_until([&] { return page_value(view, "document.getElementById('t').value") == "hello menu"; }))
      << "Undo didn't bring the text back";
  gtk_widget_destroy(window);
}

TEST(GtkShell, PresenceIsTheMainWindowsTaskBarHint) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Window main;
  GtkShell shell([&](std::string_view label) { return label == "main" ? main.window() : nullptr; });
  // An accessory program has no entry in the task bar, which GTK expresses as a hint on the main
  // window.
  shell.set_presence(Presence::accessory);
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(main.window()));
  EXPECT_EQ(shell.presence(), Presence::accessory);
  shell.set_presence(Presence::regular);
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(main.window()));
}

TEST(GtkShell, TerminationSignalIsAnsweredOnTheMainLoop) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  GtkShell shell([](std::string_view) { return nullptr; });
  int ended = 0;
  // Must come before the signal is raised, since SIGTERM ends the process by default.
  shell.on_session_end([&] { ++ended; });
  ::raise(SIGTERM);
  // The callback is expected while the loop runs, and exactly once.
  EXPECT_TRUE(pump_until([&] { return ended == 1; }));
}

// A stand-in for the desktop's session manager on the test's session bus. Other programs of
// the session register too (the accessibility bus launcher does), so each client gets a path
// of its own and the end of the session goes to one client.
struct FakeSessionManager {
  struct Client {
    std::string sender;
    std::string path;
    int responses = 0;
  };
  // GLib shares one session bus connection within the process, so the destructor gives back a
  // reference and doesn't close it for others.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusNodeInfo* info = nullptr;
  guint name = 0;
  // The ids of the registered bus objects: the manager itself and one per client, kept so the
  // destructor can withdraw them.
  std::vector<guint> objects;
  std::map<std::string, Client> clients;  // by application id
  bool owned = false;

  static constexpr const char* kXml =
      "<node><interface name='org.gnome.SessionManager'><method name='RegisterClient'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
      "</interface><interface name='org.gnome.SessionManager.ClientPrivate'><method name='EndSessionResponse'>"
      "<arg type='b' direction='in'/><arg type='s' direction='in'/></method></interface></node>";

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* m = static_cast<FakeSessionManager*>(self);
    // One function serves both interfaces, so the method's name tells them apart.
    if (std::string(method) == "RegisterClient") {
      const gchar* id = nullptr;
      // The & in the format borrows the text from params instead of copying it, and the null skips
      // the second argument.
      g_variant_get(params, "(&s&s)", &id, nullptr);
      // Numbered by the clients known so far: the first gets a path ending in Client1, the next
      // one Client2.
      std::string client = "/org/gnome/SessionManager/Client" + std::to_string(m->clients.size() + 1);
      m->clients[id] = Client{sender, client, 0};
      // The client's object exists before the reply tells it the path, so it can be called
      // straight away.
      m->objects.push_back(
          g_dbus_connection_register_object(bus, client.c_str(), m->info->interfaces[1], &vtable, m, nullptr, nullptr));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client.c_str()));
      return;
    }
    // Anything but a registration is taken as an answer to the end of the session, and the object
    // path called tells which client gave it.
    for (auto& [id, c] : m->clients)
      if (c.path == path) ++c.responses;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static constexpr GDBusInterfaceVTable vtable = {&FakeSessionManager::on_call, nullptr, nullptr, {}};

  FakeSessionManager() {
    info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The object is in place before the name is requested, so a program that sees the name finds
    // something behind it. The index follows the order in kXml: 0 is the manager, 1 the client
    // interface.
    objects.push_back(g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", info->interfaces[0], &vtable,
                                                        this, nullptr, nullptr));
    name = g_bus_own_name_on_connection(bus, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        +[](GDBusConnection*, const gchar*, gpointer self) {
                                          static_cast<FakeSessionManager*>(self)->owned = true;
                                        },
                                        nullptr, this, nullptr);
  }
  // The name goes first, so that no new caller is led to objects about to be withdrawn.
  ~FakeSessionManager() {
    g_bus_unown_name(name);
    for (guint o : objects) g_dbus_connection_unregister_object(bus, o);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
  }
  // Null until a program has registered under that id.
  const Client* client(const std::string& app_id) const {
    auto it = clients.find(app_id);
    return it == clients.end() ? nullptr : &it->second;
  }
  // The signal is addressed to the client's own bus name, so the session's other programs don't
  // receive it.
  void end_session(const Client& c) {
    g_dbus_connection_emit_signal(bus, c.sender.c_str(), c.path.c_str(), "org.gnome.SessionManager.ClientPrivate",
                                  "EndSession", g_variant_new("(u)", 0u), nullptr);
  }
};

TEST(GtkShell, SessionManagersEndOfSessionRunsTheExitPath) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  FakeSessionManager manager;
  // The name is granted through the main loop, and the shell needs to find a session manager when
  // it registers.
  ASSERT_TRUE(pump_until([&] { return manager.owned; }));
  GtkShell shell([](std::string_view) { return nullptr; });
  int ended = 0;
  shell.on_session_end([&] { ++ended; });
  // The client subscribed to its signals before it registered, so once the registration
  // arrived here the end of the session reaches it.
  ASSERT_TRUE(pump_until([&] { return manager.client("io.mivona.desktop") != nullptr; }, std::chrono::seconds(10)));
  // A reference rather than a copy, so responses is read as it changes. It stays valid when other
  // programs register, since a std::map doesn't move its entries.
  const auto& ours = *manager.client("io.mivona.desktop");
  manager.end_session(ours);
  // Two things are required: the callback ran once, and the manager got one answer from this
  // client.
  EXPECT_TRUE(pump_until([&] { return ended == 1 && ours.responses == 1; }))
      << "ended " << ended << ", responses " << ours.responses;
}

}  // namespace
