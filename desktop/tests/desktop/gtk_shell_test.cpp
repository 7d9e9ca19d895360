// The shell on GTK: the main window's menu keys, the task-bar hint and the session's end.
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
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using desktop_test::pump_until;
using platform::shell::Presence;
using platform::shell::gtk::GtkShell;

struct Window {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool close_requested = false;
  Window() {
    gtk_window_set_default_size(GTK_WINDOW(widget), 300, 200);
    g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       static_cast<Window*>(self)->close_requested = true;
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

TEST(GtkShell, MenuKeysOfTheMainWindowReachTheMenuHandler) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Window main;
  GtkShell shell([&](std::string_view label) { return label == "main" ? main.window() : nullptr; });
  std::vector<std::string> items;
  desktop_test::LoopApp app;
  auto menu = app_window::menu(app);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(shell.set_menu(*menu, [&](const std::string& id) { items.push_back(id); }));
  // No window manager runs under the test display: give the window the keyboard directly.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main.widget); }));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(main.widget)), RevertToParent, CurrentTime);
  ASSERT_TRUE(pump_until([&] { return main.focused(); }));

  desktop_test::UserKeys kb;
  kb.chord({XK_Control_L}, XK_q);
  kb.chord({XK_Control_L}, XK_comma);
  kb.chord({XK_Control_L}, XK_0);
  ASSERT_TRUE(pump_until([&] { return items.size() >= 3; }));
  EXPECT_EQ(items, (std::vector<std::string>{"app_quit", "app_settings", "app_library"}));
  kb.chord({XK_Control_L}, XK_w);
  EXPECT_TRUE(pump_until([&] { return main.close_requested; })) << "Ctrl+W didn't ask the window to close";
}

TEST(GtkShell, PresenceIsTheMainWindowsTaskBarHint) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Window main;
  GtkShell shell([&](std::string_view label) { return label == "main" ? main.window() : nullptr; });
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
  shell.on_session_end([&] { ++ended; });
  ::raise(SIGTERM);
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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusNodeInfo* info = nullptr;
  guint name = 0;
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
    if (std::string(method) == "RegisterClient") {
      const gchar* id = nullptr;
      g_variant_get(params, "(&s&s)", &id, nullptr);
      std::string client = "/org/gnome/SessionManager/Client" + std::to_string(m->clients.size() + 1);
      m->clients[id] = Client{sender, client, 0};
      m->objects.push_back(
          g_dbus_connection_register_object(bus, client.c_str(), m->info->interfaces[1], &vtable, m, nullptr, nullptr));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client.c_str()));
      return;
    }
    for (auto& [id, c] : m->clients)
      if (c.path == path) ++c.responses;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static constexpr GDBusInterfaceVTable vtable = {&FakeSessionManager::on_call, nullptr, nullptr, {}};

  FakeSessionManager() {
    info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    objects.push_back(g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", info->interfaces[0], &vtable,
                                                        this, nullptr, nullptr));
    name = g_bus_own_name_on_connection(bus, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        +[](GDBusConnection*, const gchar*, gpointer self) {
                                          static_cast<FakeSessionManager*>(self)->owned = true;
                                        },
                                        nullptr, this, nullptr);
  }
  ~FakeSessionManager() {
    g_bus_unown_name(name);
    for (guint o : objects) g_dbus_connection_unregister_object(bus, o);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
  }
  const Client* client(const std::string& app_id) const {
    auto it = clients.find(app_id);
    return it == clients.end() ? nullptr : &it->second;
  }
  void end_session(const Client& c) {
    g_dbus_connection_emit_signal(bus, c.sender.c_str(), c.path.c_str(), "org.gnome.SessionManager.ClientPrivate",
                                  "EndSession", g_variant_new("(u)", 0u), nullptr);
  }
};

TEST(GtkShell, SessionManagersEndOfSessionRunsTheExitPath) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  FakeSessionManager manager;
  ASSERT_TRUE(pump_until([&] { return manager.owned; }));
  GtkShell shell([](std::string_view) { return nullptr; });
  int ended = 0;
  shell.on_session_end([&] { ++ended; });
  // The client subscribed to its signals before it registered, so once the registration
  // arrived here the end of the session reaches it.
  ASSERT_TRUE(pump_until([&] { return manager.client("io.mivona.desktop") != nullptr; }, std::chrono::seconds(10)));
  const auto& ours = *manager.client("io.mivona.desktop");
  manager.end_session(ours);
  EXPECT_TRUE(pump_until([&] { return ended == 1 && ours.responses == 1; }))
      << "ended " << ended << ", responses " << ours.responses;
}

}  // namespace
