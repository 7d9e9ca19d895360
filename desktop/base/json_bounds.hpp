// The bounds of every JSON text the program or a helper reads. The readers of json.hpp
// (parse_json, parse_json_strict) and the one below enforce them while reading, in time
// linear in the text's size, and refuse a text past either bound with the reason; every
// entry goes through them (page messages, stores, web replies, the update feed, helper lines,
// the control socket). So no value deeper than kJsonMaxDepth exists to be copied or written
// out, both of which recurse once per level.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace mivona {

// How deep objects and arrays may nest in one text. What the program, its pages, its
// helpers and its service write nests fewer than ten levels; copying and writing a value
// recurse once per level, so this keeps the stack any thread spends on one value small.
inline constexpr size_t kJsonMaxDepth = 128;

// How many values one text may hold in all (object members and array elements together).
// The largest texts the program meets hold a few tens of thousands (a long meeting's voice
// labels, a settings file with many learned words); this bound leaves ample room while
// keeping the memory and the per-member work any reader of a value does small.
inline constexpr size_t kJsonMaxMembers = 100'000;

// Parses text leniently (the last duplicate wins, in the first one's place) and tells
// `repeated` of every key given twice in one object, with the top-level member it sits in
// (the key itself at the top level).
Result<Json> parse_json_noting_repeats(
    std::string_view text, const std::function<void(const std::string& key, const std::string& member)>& repeated);

// Fails when a value built in memory passes either bound (checked without recursion): a
// writer calls it before copying in and writing out a value it didn't read itself.
Status check_json_bounds(const Json& value);

}  // namespace mivona
