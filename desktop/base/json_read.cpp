/*
 * Checks single JSON values against an expected type and words the errors for those that don't
 * fit. The readers test the type before extracting, so the library's own type exceptions don't
 * arise; a mismatch goes through invalid_type, which uses describe to name the value found.
 * Integers that have the right type but don't fit get "invalid value" instead. find is the lookup
 * beneath the header's field templates.
 */
#include "base/json_read.hpp"

#include <limits>

namespace mivona::json_read {

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return fmt::format("string \"{}\"", j.get_ref<const std::string&>());
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    // Kept apart from the signed case because values above the int64 maximum would print as
    // negative there.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return j.type_name();
  }
}

Error invalid_type(const Json& j, std::string_view expected) {
  return err("invalid type: {}, expected {}", describe(j), expected);
}

Error missing_field(std::string_view key) { return err("missing field `{}`", key); }

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return err("unknown variant `{}`, expected one of {}", got, list);
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  // The list's backing array lives until the call ends, long enough for the span over it.
  return unknown_variant(got, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Result<std::string> string(const Json& j) {
  if (!j.is_string()) return invalid_type(j, "a string");
  return j.get<std::string>();
}

Result<bool> boolean(const Json& j) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  return j.get<bool>();
}

namespace {

// A non-negative integer of either signedness; none for anything else.
std::optional<uint64_t> unsigned_value(const Json& j) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  // A value built in memory from a plain int is stored as signed even when it isn't negative, so 5
  // is accepted in either form.
  if (j.is_number_integer() && j.get<int64_t>() >= 0) return static_cast<uint64_t>(j.get<int64_t>());
  return std::nullopt;
}

}  // namespace

Result<uint64_t> u64(const Json& j) {
  if (auto v = unsigned_value(j)) return *v;
  // Only negative integers get here: -1 gives "invalid value: integer `-1`, expected u64", while
  // 1.5 falls through to "invalid type".
  if (j.is_number_integer()) return err("invalid value: {}, expected u64", describe(j));
  return invalid_type(j, "u64");
}

Result<uint32_t> u32(const Json& j) {
  if (auto v = unsigned_value(j)) {
    // 4294967295 is the largest value accepted; one more is an error, not a wrapped 0.
    if (*v > std::numeric_limits<uint32_t>::max()) return err("invalid value: {}, expected u32", describe(j));
    return static_cast<uint32_t>(*v);
  }
  if (j.is_number_integer()) return err("invalid value: {}, expected u32", describe(j));
  return invalid_type(j, "u32");
}

Result<double> f64(const Json& j) {
  if (!j.is_number()) return invalid_type(j, "f64");
  return j.get<double>();
}

Result<float> f32(const Json& j) {
  if (!j.is_number()) return invalid_type(j, "f32");
  return static_cast<float>(j.get<double>());
}

Result<std::optional<std::string>> optional_string(const Json& j) {
  // Null is a success holding an empty optional, distinct from the error a number gives.
  if (j.is_null()) return std::optional<std::string>();
  if (!j.is_string()) return invalid_type(j, "a string");
  return std::optional<std::string>(j.get<std::string>());
}

// The pointer refers into object, so it holds only while that value lives and isn't changed.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace mivona::json_read
