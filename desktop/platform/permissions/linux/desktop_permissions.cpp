/*
 * Answers whether accessibility is trusted by asking the launcher on the session bus for an
 * address, and caches the answer. The name watch and the prompting path both update that cache
 * under one mutex, while bus calls and the change receiver run with the mutex released. A
 * generation count ties each answer to the launcher state it was asked in.
 */
#include "platform/permissions/linux/desktop_permissions.hpp"

#include <string>

namespace platform::permissions::atspi {
namespace {

// Bounds each call by itself: a prompting ask makes two, so it can wait about a second.
constexpr int kTimeoutMs = 500;
constexpr const char* kLauncher = "org.a11y.Bus";

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

// Asks the accessibility bus's launcher for the bus's address (switching accessibility on
// first with `prompt`): trusted when it answers one.
bool ask(bool prompt) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  if (prompt) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, kLauncher, "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  GError* error = nullptr;
  // A plain read must not start the launcher, hence no auto-start here; the Set call above leaves
  // it allowed.
  GVariant* r = g_dbus_connection_call_sync(bus, kLauncher, "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs,
                                            nullptr, &error);
  bool trusted = false;
  if (r) {
    const gchar* address = nullptr;
    // The address is borrowed from the reply, so it is tested before the reply is released.
    g_variant_get(r, "(&s)", &address);
    trusted = address && *address;
    g_variant_unref(r);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return trusted;
}

}  // namespace

DesktopPermissions::DesktopPermissions() {
  // GLib also reports the name's state at the start, so one callback runs even if the launcher
  // never comes or goes.
  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kLauncher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<DesktopPermissions*>(self)->launcher_changed(true);
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<DesktopPermissions*>(self)->launcher_changed(false);
      },
      this, nullptr);
}

DesktopPermissions::~DesktopPermissions() {
  if (watch_) g_bus_unwatch_name(watch_);
}

Access DesktopPermissions::microphone() { return Access::granted; }

// The receiver is copied under the lock and called after it, so it may call accessibility_trusted
// without deadlocking on the mutex.
void DesktopPermissions::launcher_changed(bool present) {
  std::function<void()> tell;
  {
    std::lock_guard lock(mutex_);
    watched_ = true;
    ++generation_;
    // Gone: nothing answers. Come: the next reader asks it once.
    if (present) known_.reset();
    else known_ = false;
    tell = changed_;
  }
  if (tell) tell();
}

bool DesktopPermissions::accessibility_trusted(bool prompt) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!prompt && watched_ && known_) return *known_;
    generation = generation_;
  }
  // Asked unlocked, since it can block. If the generation was 3 before and the launcher leaves
  // meanwhile, it is now 4: this caller still gets the answer, but the cache keeps false.
  const bool trusted = ask(prompt);
  std::function<void()> tell;
  {
    std::lock_guard lock(mutex_);
    // An answer from before the launcher came or went again is not kept.
    if (watched_ && generation == generation_) {
      // Only a prompt that flips a known answer is told, such as false to true; filling an empty
      // cache is silent.
      if (prompt && known_ && *known_ != trusted) tell = changed_;
      known_ = trusted;
    }
  }
  if (tell) tell();
  return trusted;
}

void DesktopPermissions::on_change(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  changed_ = std::move(changed);
}

}  // namespace platform::permissions::atspi
