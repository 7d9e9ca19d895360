// A tray host on the test's session bus: a StatusNotifier watcher (the service a desktop's
// tray area runs) that accepts items and reports a host as registered. It answers on a thread
// and a bus connection of its own, so it serves tray icons in this process as well as in a
// program under test. The private session bus has none: without one, no tray shows anything.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"

namespace desktop_test {

class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher() {
    thread_ = std::thread([this] { run(); });
  }
  ~StatusNotifierWatcher() {
    g_main_context_invoke(context_, +[](gpointer self) -> gboolean {
      g_main_loop_quit(static_cast<StatusNotifierWatcher*>(self)->loop_);
      return G_SOURCE_REMOVE;
    }, this);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Runs f under the lock (the watcher's thread writes what the test reads).
  template <class F>
  auto locked(F f) const {
    std::lock_guard l(mutex_);
    return f();
  }

  // Whether the watcher's name is owned on the bus (the tray host is there for others).
  bool serving(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return locked([&] { return owned_; }); }, limit);
  }
  // The items registered so far ("<sender><object path>").
  std::vector<std::string> items() const {
    return locked([&] { return items_; });
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run() {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    g_free(address);
    guint object = 0, name = 0;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcher::on_call, &StatusNotifierWatcher::on_get,
                                                  nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      g_dbus_node_info_unref(info);
      name = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* w = static_cast<StatusNotifierWatcher*>(self);
            w->locked([&] { w->owned_ = true; });
          },
          nullptr, this, nullptr);
    }
    g_main_loop_run(loop_);
    if (bus) {
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(bus, object);
      // Closing the connection takes the name off the bus at once for everyone watching it.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<StatusNotifierWatcher*>(self);
    const gchar* what = nullptr;
    g_variant_get(params, "(&s)", &what);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      std::string item = what && what[0] == '/' ? std::string(sender) + what : std::string(what ? what : "");
      w->locked([&] { w->items_.push_back(item); });
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self) {
    auto* w = static_cast<StatusNotifierWatcher*>(self);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : w->items()) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  mutable std::mutex mutex_;
  bool owned_ = false;
  std::vector<std::string> items_;
  std::thread thread_;
};

}  // namespace desktop_test
