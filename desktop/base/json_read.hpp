// Reading records out of JSON values with the texts the program shows for bad input
// ("invalid type: integer `5`, expected a string", "missing field `say`", "unknown variant
// `x`, expected one of `a`, `b`"). Each reader checks one value and never throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace mivona::json_read {

// The value as the messages name it: `string "x"`, "integer `5`", "map", ...
std::string describe(const Json& j);

Error invalid_type(const Json& j, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

Result<std::string> string(const Json& j);
Result<bool> boolean(const Json& j);
Result<uint64_t> u64(const Json& j);
Result<uint32_t> u32(const Json& j);
// null reads as absent.
Result<std::optional<std::string>> optional_string(const Json& j);

// A JSON array read element by element; the first element that fails fails the whole list.
template <class T, class Read>
Result<std::vector<T>> sequence(const Json& j, Read read) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    Result<T> r = read(item);
    if (!r) return std::move(r).error();
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace mivona::json_read

// Assigns a reader's value or returns its error from the enclosing function.
#define READ_INTO(target, expr)           \
  do {                                    \
    auto read_r_ = (expr);                \
    if (!read_r_) return read_r_.error(); \
    target = std::move(*read_r_);         \
  } while (0)
