// JSON conventions: ordered keys (records keep their declared key order), camelCase keys,
// optional fields left out when empty, 32-bit floats written in their shortest form, and a
// strict reader that refuses a key given twice.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mivona {

using Json = nlohmann::ordered_json;

// Parses text; fails with the reader's description, or "duplicate field `{}`" when an
// object repeats a key.
Result<Json> parse_json_strict(std::string_view text);

// Parses text leniently (the last duplicate wins).
Result<Json> parse_json(std::string_view text);

// A JSON number that prints as the shortest text that reads back as the same float.
Json json_float(float value);

// Sets key only when the optional holds a value (optional fields are left out).
template <class T>
void put_optional(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// The name of a JSON value's type as the reader words it ("string", "number", ...).
std::string json_type_name(const Json& j);

}  // namespace mivona
