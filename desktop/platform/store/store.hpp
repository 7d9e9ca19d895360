// The key-value store plug-in: named JSON files in the application data directory, each one
// JSON object whose members are the stored values. A store is read from disk the first time
// it is opened and kept in memory for the life of the process; every change is written to
// the file at once, whole. All calls are thread-safe.
//
// The facility lives in the application's facility record (`platform::store::Stores`). The
// Linux list installs the JSON-file back end; `platform::store::stores(app)` installs that
// same back end on first use when nothing was installed, so modules and tests can rely on it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace platform::store {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // True when the store holds `key`, whatever its value.
  virtual bool has(std::string_view key) = 0;

  // The stored value: nullopt when absent; an error when the value itself cannot be read
  // (a key given twice inside it: "duplicate field `{}`").
  virtual std::optional<mivona::Result<Json>> get(std::string_view key) = 0;

  // Sets `key` and writes the whole store to its file. On failure nothing changes, in
  // memory or on disk.
  virtual mivona::Status set(std::string_view key, const Json& value) = 0;

  // Keeps a copy of the file as it is on disk ("<file>.<tag>-<ms>") before an owner
  // replaces a value it could not read. Returns the copy's path.
  virtual mivona::Result<std::filesystem::path> keep_copy(std::string_view tag) = 0;

  // The copy kept last, by keep_copy or by the first write over a file that couldn't be
  // read, answered once: the call forgets it. Lets an owner tell the user where the data it
  // could not read went.
  virtual std::optional<std::filesystem::path> take_kept() = 0;
};

class Stores {
 public:
  virtual ~Stores() = default;
  // The store of the file `name` in the application data directory ("settings.json"); the
  // same object on every call. Fails only when the directory is unknown.
  virtual mivona::Result<std::shared_ptr<KeyValueStore>> open(std::string_view name) = 0;
};

// The installed store facility, or the JSON-file back end in the application data
// directory, installed on first use.
Stores& stores(App& app);

}  // namespace platform::store
