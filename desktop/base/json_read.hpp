// Reading records out of JSON values with the texts the program shows for bad input
// ("invalid type: integer `5`, expected a string", "missing field `say`", "unknown variant
// `x`, expected one of `a`, `b`"). Each reader checks one value and never throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace mivona::json_read
