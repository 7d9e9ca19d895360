// The JSON-file back end of the key-value store: one file per store in the application data
// directory, read once, written whole through a temporary file that is flushed and renamed
// into place (a crash leaves the old file or the new one, never half of one). Files are
// 0600 in a 0700 directory: the stores hold the user's words.
//
// A file that exists but cannot be read as a JSON object opens as an empty store, and is
// kept aside ("<file>.unreadable-<ms>") before the first write replaces it. That includes a
// file past the JSON reader's bounds, and anything that is no regular file: a symbolic link
// (never followed: the name itself is kept aside and replaced), a FIFO or a device (never
// waited on), a file larger than the whole-file read's bound.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/store/store.hpp"

namespace platform::store {

class JsonFileStores : public Stores {
 public:
  explicit JsonFileStores(std::filesystem::path dir) : dir_(std::move(dir)) {}
  mivona::Result<std::shared_ptr<KeyValueStore>> open(std::string_view name) override;

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> open_;
};

// Reads a store file's text: the object, plus for each member whose value repeats a key
// (at any depth) the "duplicate field `{}`" error. A duplicate member at the top level
// marks that member. Fails when the text is not JSON or not an object.
struct ParsedStore {
  Json object = Json::object();
  std::map<std::string, mivona::Error, std::less<>> unreadable;
};
mivona::Result<ParsedStore> parse_store(std::string_view text);

}  // namespace platform::store
