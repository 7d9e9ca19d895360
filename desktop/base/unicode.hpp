// Conversions between UTF-8 (the program's text), code points and UTF-16 code units.
// Malformed UTF-8 decodes to U+FFFD, one per bad byte.
#pragma once

#include <string>
#include <string_view>

namespace mivona::unicode {

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view chars);
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view units);  // an unpaired surrogate becomes U+FFFD

}  // namespace mivona::unicode
