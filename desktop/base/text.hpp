// Unicode text helpers shared by every module that looks at characters: what counts as a
// letter, a digit or white space, and lower-casing. The classes come from GLib's Unicode
// tables (g_unichar_*), white space from the Unicode White_Space property, so the whole
// program classifies characters one way.
//
// Strings are UTF-8. Decoding never fails: a byte that does not start a valid sequence
// reads as U+FFFD. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivona::text {

// UTF-8 <-> Unicode scalar values.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view bytes);

// UTF-8 <-> UTF-16 code units (what the accessibility and input-method peers count in); an
// unpaired surrogate becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view units);

// Number of Unicode scalar values.
size_t char_count(std::string_view utf8);

// Character classes.
bool is_alphabetic(char32_t c);    // letters of every script (L*)
bool is_numeric(char32_t c);       // decimal digits, letter numbers, other numbers (N*)
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_decimal_digit(char32_t c);  // Nd
// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. (GLib's g_unichar_isspace leaves
// out U+000B and U+0085; a line tabulation or a next-line mark still parts words.)
bool is_whitespace(char32_t c);
bool is_upper(char32_t c);
bool is_lower(char32_t c);

// Simple (one-to-one) lower-case mapping.
char32_t to_lower(char32_t c);
std::string to_lower(std::string_view utf8);
std::u32string to_lower(std::u32string_view chars);

// Removes white space (is_whitespace) at the start, the end, or both ends.
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
std::string_view trim(std::string_view utf8);

// Equal when ASCII letters are compared without regard to case (other bytes exactly).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace mivona::text
