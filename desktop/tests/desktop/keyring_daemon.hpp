// A real gnome-keyring daemon on the test session's private bus: its keyrings in a folder of
// its own, its login keyring unlocked with a test password, stopped by its process id. And the
// program's signed-in session as that keyring keeps it.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/account.hpp"
#include "core/process.hpp"
#include "platform/keyring/linux/secret_service_keyring.hpp"

namespace keyring_test {

inline constexpr const char* kDaemon = "/usr/bin/gnome-keyring-daemon";

class KeyringDaemon {
 public:
  // Starts the daemon; `ready()` says whether it answers.
  KeyringDaemon() {
    char tmpl[] = "/tmp/mivona-keyring-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("GNOME_KEYRING_CONTROL=", 0) == 0) continue;
      env.emplace_back(v);
    }
    env.push_back("XDG_DATA_HOME=" + dir_.string());
    auto child = process::Child::start(kDaemon, {"--foreground", "--replace", "--unlock", "--components=secrets",
                                                 "--control-directory=" + (dir_ / "control").string()},
                                       {.in = process::Stdio::pipe, .out = process::Stdio::null,
                                        .err = process::Stdio::append, .err_file = dir_ / "daemon.log", .env = env});
    if (!child) return;
    child_.emplace(std::move(*child));
    (void)child_->input().write_all("test-password");
    child_->input().close();
    // Ready once the daemon owns the service's name. Asking the service itself before that
    // would have the bus start another daemon from its activation file, one with the real
    // home's keyrings and a password prompt.
    for (int i = 0; i < 400 && !ready_; ++i) {
      ready_ = name_has_owner("org.freedesktop.secrets");
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ready_) ready_ = platform::keyring::secret_service::SecretServiceKeyring().available();
  }
  ~KeyringDaemon() {
    if (child_) child_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }

 private:
  static bool name_has_owner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
  }
  std::filesystem::path dir_;
  std::optional<process::Child> child_;
  bool ready_ = false;
};

// The program's saved session in the session bus's keyring, under the names the program keeps
// it by: a test signs the program in before it starts by saving the service's token here.
class SavedSession {
 public:
  std::optional<std::string> read() {
    return keyring_.read(account::kKeyringService, account::kKeyringAccount).value_or(std::nullopt);
  }
  bool save(std::string_view token) {
    return static_cast<bool>(keyring_.write(account::kKeyringService, account::kKeyringAccount, token));
  }
  bool clear() { return static_cast<bool>(keyring_.remove(account::kKeyringService, account::kKeyringAccount)); }

 private:
  platform::keyring::secret_service::SecretServiceKeyring keyring_;
};

}  // namespace keyring_test
