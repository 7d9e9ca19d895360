/*
 * Holds each store's JSON object in memory and rewrites its whole file on every set. Opening reads
 * and parses the file once; later reads come from memory. A file that failed to read leaves an
 * empty object and a flag, which makes the first set keep the old file aside before replacing it.
 * The stores object shares one store per name, since two objects writing the same file would
 * overwrite each other's values.
 */
#include "platform/store/file_store.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/json_bounds.hpp"
#include "base/log.hpp"

namespace platform::store {
namespace {

class JsonFileStore : public KeyValueStore {
 public:
  explicit JsonFileStore(std::filesystem::path path) : path_(std::move(path)) { read(); }

  bool has(std::string_view key) override {
    std::lock_guard lock(mutex_);
    return object_.contains(key);
  }

  std::optional<mivona::Result<Json>> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = object_.find(key);
    if (it == object_.end()) return std::nullopt;
    if (auto bad = unreadable_.find(key); bad != unreadable_.end()) return mivona::Result<Json>(bad->second);
    return mivona::Result<Json>(*it);
  }

  mivona::Status set(std::string_view key, const Json& value) override {
    // Whatever was read is within the reader's bounds; a value made in memory is checked
    // before it is copied in and written out (both recurse once per level).
    if (auto st = mivona::check_json_bounds(value); !st) return std::move(st).context(fmt::format("storing {}", key));
    std::lock_guard lock(mutex_);
    // Memory is empty here although the file has content, so writing now would lose it. A copy
    // must be kept first, and if that fails the set is refused. ENOENT is the exception: the file
    // has gone since, so there is nothing to keep.
    if (file_unreadable_) {
      auto kept = mivona::files::keep_copy(path_, "unreadable");
      if (kept) {
        mivona::log::target("store")->warn("couldn't read {}: {}; kept it as {}", path_.string(),
                                           file_error_, kept->string());
        kept_ = *kept;
      } else if (kept.error().os_error() != ENOENT) {
        return std::move(kept).error();
      }
      // Cleared once the old content is dealt with, so later sets don't keep further copies.
      file_unreadable_ = false;
    }
    // The change is made on a copy and moved into object_ only after the write succeeds, so a
    // failed write leaves memory matching the file.
    Json next = object_;
    next[std::string(key)] = value;
    // The replace handler writes invalid UTF-8 as the replacement character; the default one would
    // throw.
    std::string text = next.dump(2, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    if (auto st = mivona::files::ensure_private_dir(path_.parent_path()); !st) return st;
    if (auto st = mivona::files::write_atomic(path_, text, 0600); !st) return st;
    object_ = std::move(next);
    // The new value has replaced the one that couldn't be read, so its error no longer applies.
    if (auto bad = unreadable_.find(key); bad != unreadable_.end()) unreadable_.erase(bad);
    return mivona::ok();
  }

  mivona::Result<std::filesystem::path> keep_copy(std::string_view tag) override {
    std::lock_guard lock(mutex_);
    auto kept = mivona::files::keep_copy(path_, tag);
    if (kept) kept_ = *kept;
    return kept;
  }

  std::optional<std::filesystem::path> take_kept() override {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, std::nullopt);
  }

 private:
  // Runs from the constructor, before the store is shared, hence without the lock. A missing file
  // is an ordinary empty store; any other failure is remembered for the first set.
  void read() {
    auto text = mivona::files::read_all(path_);
    if (!text) {
      if (text.error().os_error() != ENOENT) {
        file_unreadable_ = true;
        file_error_ = text.error().full();
      }
      return;
    }
    auto parsed = parse_store(*text);
    if (!parsed) {
      file_unreadable_ = true;
      file_error_ = parsed.error().full();
      return;
    }
    object_ = std::move(parsed->object);
    unreadable_ = std::move(parsed->unreadable);
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  Json object_ = Json::object();
  std::map<std::string, mivona::Error, std::less<>> unreadable_;
  bool file_unreadable_ = false;
  std::string file_error_;
  std::optional<std::filesystem::path> kept_;
};

}  // namespace

mivona::Result<ParsedStore> parse_store(std::string_view text) {
  // For {"a":{"x":1,"x":2},"b":3} the member "a" is marked with "duplicate field `x`" and "b"
  // reads normally. Only the first repeat within a member is reported.
  ParsedStore out;
  // A key given twice makes its top-level member unreadable; the rest of the file still reads.
  auto parsed = mivona::parse_json_noting_repeats(text, [&](const std::string& key, const std::string& member) {
    if (!out.unreadable.count(member)) out.unreadable.emplace(member, mivona::err("duplicate field `{}`", key));
  });
  if (!parsed) return std::move(parsed).error();
  out.object = std::move(*parsed);
  // Valid JSON such as [1] parses but still fails here, as "found array".
  if (!out.object.is_object()) return mivona::err("expected a JSON object, found {}", out.object.type_name());
  return out;
}

mivona::Result<std::shared_ptr<KeyValueStore>> JsonFileStores::open(std::string_view name) {
  if (dir_.empty()) return mivona::Error("the application data directory is unknown");
  // Held while the file is read too, so two threads opening the same name get the same object.
  std::lock_guard lock(mutex_);
  auto it = open_.find(name);
  if (it != open_.end()) return it->second;
  auto store = std::make_shared<JsonFileStore>(dir_ / std::string(name));
  open_.emplace(std::string(name), store);
  return std::shared_ptr<KeyValueStore>(store);
}

Stores& stores(App& app) {
  // Covers both the check and the install, so two first callers can't each install a back end and
  // end up with separate stores for one file.
  static std::mutex registering;
  std::lock_guard lock(registering);
  if (auto s = app.facility<Stores>()) return *s;
  auto s = std::make_shared<JsonFileStores>(app.paths().data_dir);
  app.facilities().install<Stores>(s);
  return *s;
}

}  // namespace platform::store
