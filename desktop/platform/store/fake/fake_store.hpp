// An in-memory key-value store for tests: values by store name, with failures on demand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/store.hpp"

namespace platform::store::fake {

class FakeStore : public KeyValueStore {
 public:
  bool has(std::string_view key) override;
  std::optional<mivona::Result<Json>> get(std::string_view key) override;
  mivona::Status set(std::string_view key, const Json& value) override;
  mivona::Result<std::filesystem::path> keep_copy(std::string_view tag) override;
  std::optional<std::filesystem::path> take_kept() override;

  // Test controls.
  void put(std::string key, Json value);                      // as if read from the file
  void put_unreadable(std::string key, std::string error);    // a value that fails to read
  void fail_writes(std::optional<std::string> error);         // every set fails with it
  std::optional<Json> value(std::string_view key) const;      // what the "file" holds
  size_t writes() const;
  std::vector<std::string> kept() const;                       // tags passed to keep_copy

 private:
  mutable std::mutex mutex_;
  Json object_ = Json::object();
  std::map<std::string, std::string, std::less<>> unreadable_;
  std::optional<std::string> fail_;
  size_t writes_ = 0;
  std::vector<std::string> kept_;
  std::optional<std::filesystem::path> last_kept_;
};

class FakeStores : public Stores {
 public:
  mivona::Result<std::shared_ptr<KeyValueStore>> open(std::string_view name) override;
  std::shared_ptr<FakeStore> store(std::string_view name);  // made on first use
  void fail_open(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeStore>, std::less<>> stores_;
  std::optional<std::string> fail_open_;
};

}  // namespace platform::store::fake
