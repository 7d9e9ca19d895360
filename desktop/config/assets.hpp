// The table of embedded pages: every file of the page build stored as one Brotli stream,
// found through a perfect hash of its whole path (one hash, one comparison). The build-time
// generator (desktop/config/embed_assets.cpp) writes the table with build_index(); at run
// time EmbeddedAssets decompresses an entry on every request and caches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app_config.hpp"

namespace config::assets {

using platform::Bytes;

struct Entry {
  const char* path;     // "/index.html"
  const uint8_t* data;  // Brotli stream
  size_t size;
};

struct Table {
  const Entry* entries = nullptr;
  size_t count = 0;
  const uint32_t* slots = nullptr;  // entry index + 1, 0 = empty; slot_count is a power of two
  size_t slot_count = 0;
  uint64_t seed = 0;
};

uint64_t hash(uint64_t seed, std::string_view path);

struct Index {
  uint64_t seed = 0;
  std::vector<uint32_t> slots;
};
// A seed and slot array under which no two paths share a slot.
Index build_index(const std::vector<std::string>& paths);

// The entry whose path is exactly `path`, or null.
const Entry* find(const Table& table, std::string_view path);

// Brotli helpers; decompress fails (nothing) on a damaged or truncated stream.
std::optional<Bytes> decompress(const uint8_t* data, size_t size);
Bytes compress(const uint8_t* data, size_t size, int quality = 11);

class EmbeddedAssets : public platform::AssetProvider {
 public:
  explicit EmbeddedAssets(Table table) : table_(table) {}
  std::optional<Bytes> get(std::string_view path) const override;
  const Table& table() const { return table_; }

 private:
  Table table_;
};

}  // namespace config::assets
