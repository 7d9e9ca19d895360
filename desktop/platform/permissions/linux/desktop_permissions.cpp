#include "platform/permissions/linux/desktop_permissions.hpp"

#include <gio/gio.h>

#include <string>

namespace platform::permissions::atspi {
namespace {

constexpr int kTimeoutMs = 500;

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

}  // namespace

Access DesktopPermissions::microphone() { return Access::granted; }

bool DesktopPermissions::accessibility_trusted(bool prompt) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  if (prompt) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kTimeoutMs, nullptr, &error);
  bool trusted = false;
  if (r) {
    const gchar* address = nullptr;
    g_variant_get(r, "(&s)", &address);
    trusted = address && *address;
    g_variant_unref(r);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return trusted;
}

}  // namespace platform::permissions::atspi
