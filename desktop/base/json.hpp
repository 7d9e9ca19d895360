// JSON conventions: ordered keys (records keep their declared key order), camelCase keys,
// optional fields left out when empty, 32-bit floats written in their shortest form, and a
// strict reader that refuses a key given twice.
//
// Every JSON text the program or a helper reads (page messages, stores, web replies, the
// update feed, helper lines, the control socket) goes through the readers below. They build
// the value in time linear in the text's size, and they refuse a text past either bound
// while reading it, so no value deeper than kJsonMaxDepth exists to be copied or dumped
// (both recurse once per level).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mivona {

using Json = nlohmann::ordered_json;

// How deep objects and arrays may nest in one text. What the program, its pages, its
// helpers and its service write nests fewer than ten levels; copying and writing a value
// recurse once per level, so this keeps the stack any thread spends on one value small.
inline constexpr size_t kJsonMaxDepth = 128;

// How many values one text may hold in all (object members and array elements together).
// The largest texts the program meets hold a few tens of thousands (a long meeting's voice
// labels, a settings file with many learned words); this bound leaves ample room while
// keeping the memory and the per-member work any reader of a value does small.
inline constexpr size_t kJsonMaxMembers = 100'000;

// Parses text; fails with the reader's description, "duplicate field `{}`" when an object
// repeats a key, or the bound that the text passes.
Result<Json> parse_json_strict(std::string_view text);

// Parses text leniently (the last duplicate wins, in the first one's place).
Result<Json> parse_json(std::string_view text);

// Parses text leniently and tells `repeated` of every key given twice in one object, with
// the top-level member it sits in (the key itself at the top level).
Result<Json> parse_json_noting_repeats(
    std::string_view text, const std::function<void(const std::string& key, const std::string& member)>& repeated);

// Fails when a value built in memory passes either bound (checked without recursion): a
// writer calls it before dumping a value it didn't read itself.
Status check_json_bounds(const Json& value);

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
