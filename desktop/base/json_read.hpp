// Reading records out of JSON values with the texts the program shows for bad input
// ("invalid type: integer `5`, expected a string", "missing field `say`", "unknown variant
// `x`, expected one of `a`, `b`"). Each reader checks one value and never throws; field()
// and optional_field() read one field of an object with any of them. Every record reader
// and the command arguments read through here, so bad input is worded one way.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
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
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

Result<std::string> string(const Json& j);
Result<bool> boolean(const Json& j);
// Integers that aren't negative, whether the value holds them signed or unsigned.
Result<uint64_t> u64(const Json& j);
Result<uint32_t> u32(const Json& j);
// Any number.
Result<double> f64(const Json& j);
Result<float> f32(const Json& j);
// null reads as absent.
Result<std::optional<std::string>> optional_string(const Json& j);

// The value of `key` in an object; null when the object (or a value that isn't one) lacks it.
const Json* find(const Json& object, std::string_view key);

// Reads the field `key` with `read`; "missing field `key`" when the object lacks it.
template <class Read>
auto field(const Json& object, std::string_view key, Read read) -> decltype(read(object)) {
  const Json* v = find(object, key);
  if (!v) return missing_field(key);
  return read(*v);
}

// Reads a field that may be left out: an absent field reads as null does.
template <class Read>
auto optional_field(const Json& object, std::string_view key, Read read) -> decltype(read(object)) {
  static const Json null_value;
  const Json* v = find(object, key);
  return read(v ? *v : null_value);
}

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
