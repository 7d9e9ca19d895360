/*
 * Finds embedded pages by path and unpacks them with Brotli. build_index and find are two halves
 * of one scheme: both turn a path into a slot with hash() and a mask, so they must change
 * together, and a table built with another hash can't be searched. EmbeddedAssets joins find and
 * decompress for each request.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "base/log.hpp"

namespace config::assets {

uint64_t hash(uint64_t seed, std::string_view path) {
  // FNV-1a with the seed folded into the offset basis, then a final mix so that the low
  // bits (the slot) depend on every byte.
  uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

Index build_index(const std::vector<std::string>& paths) {
  // At least two slots for each path, rounded up to a power of two so that a mask can pick the
  // slot: 5 paths get 16 slots.
  size_t slots = 1;
  while (slots < paths.size() * 2) slots <<= 1;
  // Tries seeds until no two paths meet. The paths must be distinct, since equal ones clash under
  // every seed.
  for (uint64_t seed = 0;; ++seed) {
    Index index{seed, std::vector<uint32_t>(slots, 0)};
    bool clash = false;
    for (size_t i = 0; i < paths.size() && !clash; ++i) {
      uint32_t& slot = index.slots[hash(seed, paths[i]) & (slots - 1)];
      clash = slot != 0;
      slot = static_cast<uint32_t>(i + 1);
    }
    if (!clash) return index;
    // Every fourth thousand seeds without luck, give the table more room.
    if (seed % 4096 == 4095) slots <<= 1;
  }
}

const Entry* find(const Table& table, std::string_view path) {
  if (table.slot_count == 0) return nullptr;
  uint32_t slot = table.slots[hash(table.seed, path) & (table.slot_count - 1)];
  if (slot == 0 || slot > table.count) return nullptr;
  const Entry& e = table.entries[slot - 1];
  // A path that isn't in the table can still land on a used slot, so the comparison decides.
  return std::string_view(e.path) == path ? &e : nullptr;
}

std::optional<Bytes> decompress(const uint8_t* data, size_t size) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  Bytes out;
  // Doubled whenever the decoder asks for more room; the floor of 64 gives the doubling something
  // to start from when size is 0.
  out.resize(std::max<size_t>(size, 64));
  size_t in_left = size;
  const uint8_t* in = data;
  size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    // Worked out anew each round, because the resize may have moved the buffer.
    size_t out_left = out.size() - written;
    uint8_t* next = out.data() + written;
    r = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &next, nullptr);
    written = out.size() - out_left;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(s);
  // A stream that ends early asks for more input: that is damage too. So is trailing data.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  out.resize(written);
  return out;
}

Bytes compress(const uint8_t* data, size_t size, int quality) {
  Bytes out(BrotliEncoderMaxCompressedSize(size) + 16);
  size_t out_size = out.size();
  // Even empty input compresses to at least one byte, so an empty result means failure.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, size, data, &out_size,
                             out.data())) {
    return {};
  }
  out.resize(out_size);
  return out;
}

std::optional<Bytes> EmbeddedAssets::get(std::string_view path) const {
  const Entry* e = find(table_, path);
  if (!e) return std::nullopt;
  auto bytes = decompress(e->data, e->size);
  if (!bytes) mivona::log::target("assets")->warn("embedded asset `{}` is damaged; treating it as missing", path);
  return bytes;
}

}  // namespace config::assets
