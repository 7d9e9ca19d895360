// A keyring kept in memory: items can be seeded with any bytes, the keyring can be made
// absent, and each kind of call can be made to fail. Records the calls without their secrets.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyring/keyring.hpp"

namespace platform::keyring::fake {

// Keeps items in a map under a joined service and account key, with one mutex over items, settings
// and log. Reads, writes and removals are logged first, then checked for availability, then for a
// configured failure, so refused calls show up in the log too. A failed call leaves the items
// unchanged.
class FakeKeyring : public Keyring {
 public:
  bool available() override {
    std::lock_guard l(mutex_);
    return available_;
  }
  mivona::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::lock_guard l(mutex_);
    calls_.push_back("read " + key(service, account));
    if (!available_) return mivona::Error("no keyring in this session");
    if (read_failure_) return mivona::Error(*read_failure_);
    auto it = items_.find(key(service, account));
    // A missing item is a success holding an empty optional, distinct from an error.
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  mivona::Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard l(mutex_);
    calls_.push_back("write " + key(service, account));
    if (!available_) return mivona::Error("no keyring in this session");
    if (write_failure_) return mivona::Error(*write_failure_);
    // Replaces an existing secret or adds a new item.
    items_[key(service, account)] = std::string(secret);
    return mivona::ok();
  }
  mivona::Status remove(std::string_view service, std::string_view account) override {
    std::lock_guard l(mutex_);
    calls_.push_back("remove " + key(service, account));
    if (!available_) return mivona::Error("no keyring in this session");
    if (remove_failure_) return mivona::Error(*remove_failure_);
    // Removing an item that isn't there also succeeds.
    items_.erase(key(service, account));
    return mivona::ok();
  }

  void set_available(bool yes) {
    std::lock_guard l(mutex_);
    // Items survive while the keyring is absent and can be read again once it is back.
    available_ = yes;
  }
  // Works even when the keyring is absent or writes are set to fail, and leaves no log entry, so a
  // test can prepare its state unseen.
  void seed(std::string_view service, std::string_view account, std::string secret) {
    std::lock_guard l(mutex_);
    items_[key(service, account)] = std::move(secret);
  }
  // Looks past availability and read failures, and isn't logged, so checking a result doesn't
  // disturb calls().
  std::optional<std::string> item(std::string_view service, std::string_view account) const {
    std::lock_guard l(mutex_);
    auto it = items_.find(key(service, account));
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The failure lasts for each later read until it is replaced; passing nullopt turns it off.
  // Writes and removals work the same way.
  void fail_reads_with(std::optional<std::string> text) { set(read_failure_, std::move(text)); }
  void fail_writes_with(std::optional<std::string> text) { set(write_failure_, std::move(text)); }
  void fail_removes_with(std::optional<std::string> text) { set(remove_failure_, std::move(text)); }
  // "read service/account", "write ...", "remove ...", in order.
  std::vector<std::string> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  // Builds the map key and the log text alike: "mail" and "anna" give "mail/anna".
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "/" + std::string(account);
  }
  // Takes the lock itself, so it must not be called with the mutex already held.
  void set(std::optional<std::string>& slot, std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    slot = std::move(text);
  }
  mutable std::mutex mutex_;
  bool available_ = true;
  std::map<std::string, std::string> items_;
  std::optional<std::string> read_failure_, write_failure_, remove_failure_;
  std::vector<std::string> calls_;
};

}  // namespace platform::keyring::fake
