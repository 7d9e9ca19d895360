/*
 * Keeps a store's values in a JSON object in memory and lets tests inject unreadable values,
 * failed writes and failed opens. Marks in unreadable_ sit beside the values in object_, and get()
 * consults both. Each object guards its state with its own mutex, and FakeStores hands out one
 * store per name.
 */
#include "platform/store/fake/fake_store.hpp"

#include <utility>

namespace platform::store::fake {

bool FakeStore::has(std::string_view key) {
  std::lock_guard l(mutex_);
  return object_.contains(key);
}

std::optional<mivona::Result<Json>> FakeStore::get(std::string_view key) {
  std::lock_guard l(mutex_);
  auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  // The key is looked up in object_ first, so an unreadable mark counts only for a key that is
  // present.
  if (auto bad = unreadable_.find(key); bad != unreadable_.end()) {
    return mivona::Result<Json>(mivona::Error(bad->second));
  }
  return mivona::Result<Json>(*it);
}

// An injected failure returns before anything is touched: value, mark and write count stay as they
// were. A successful set also makes an unreadable key readable again.
mivona::Status FakeStore::set(std::string_view key, const Json& value) {
  std::lock_guard l(mutex_);
  if (fail_) return mivona::Error(*fail_);
  object_[std::string(key)] = value;
  if (auto bad = unreadable_.find(key); bad != unreadable_.end()) unreadable_.erase(bad);
  ++writes_;
  return mivona::ok();
}

// Makes no file, only a path: tag "bad" gives "kept-bad". kept_ collects all tags, while
// last_kept_ holds just the newest until take_kept() clears it.
mivona::Result<std::filesystem::path> FakeStore::keep_copy(std::string_view tag) {
  std::lock_guard l(mutex_);
  kept_.emplace_back(tag);
  last_kept_ = "kept-" + std::string(tag);
  return *last_kept_;
}

std::optional<std::filesystem::path> FakeStore::take_kept() {
  std::lock_guard l(mutex_);
  return std::exchange(last_kept_, std::nullopt);
}

void FakeStore::put(std::string key, Json value) {
  std::lock_guard l(mutex_);
  unreadable_.erase(key);
  object_[key] = std::move(value);
}

// The null placeholder makes has() answer true while get() answers the error.
void FakeStore::put_unreadable(std::string key, std::string error) {
  std::lock_guard l(mutex_);
  object_[key] = nullptr;
  unreadable_[key] = std::move(error);
}

void FakeStore::fail_writes(std::optional<std::string> error) {
  std::lock_guard l(mutex_);
  fail_ = std::move(error);
}

std::optional<Json> FakeStore::value(std::string_view key) const {
  std::lock_guard l(mutex_);
  auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  return *it;
}

size_t FakeStore::writes() const {
  std::lock_guard l(mutex_);
  return writes_;
}

std::vector<std::string> FakeStore::kept() const {
  std::lock_guard l(mutex_);
  return kept_;
}

mivona::Result<std::shared_ptr<KeyValueStore>> FakeStores::open(std::string_view name) {
  {
    // The lock ends with this block because store() takes the same non-recursive mutex. The
    // injected failure affects open() alone; a test can still reach the store through store().
    std::lock_guard l(mutex_);
    if (fail_open_) return mivona::Error(*fail_open_);
  }
  return std::shared_ptr<KeyValueStore>(store(name));
}

std::shared_ptr<FakeStore> FakeStores::store(std::string_view name) {
  std::lock_guard l(mutex_);
  auto it = stores_.find(name);
  if (it != stores_.end()) return it->second;
  auto s = std::make_shared<FakeStore>();
  stores_.emplace(std::string(name), s);
  return s;
}

void FakeStores::fail_open(std::optional<std::string> error) {
  std::lock_guard l(mutex_);
  fail_open_ = std::move(error);
}

}  // namespace platform::store::fake
