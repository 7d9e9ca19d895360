/*
 * Converts between UTF-8, UTF-16 and scalar values, and classifies, lower-cases and trims text on
 * top of that. Reading UTF-8 goes through next(), which advances by at least one byte on any
 * input, so the loops over it end. Writing goes through append_utf8, which replaces what has no
 * encoding. Both put U+FFFD for bad data, so lower-casing or a round trip doesn't keep malformed
 * bytes as they were.
 */
#include "base/text.hpp"

#include <glib.h>

namespace mivona::text {
namespace {

// Decodes one scalar value at s[i], advancing i; invalid input yields U+FFFD and skips one byte.
char32_t next(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0;
  // The smallest value that needs this length; anything below it is an overlong form. C0 80
  // decodes to 0, under 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string: its bytes are then read one at a time, each as
  // U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    // Only the lead byte is skipped, so a good character after a broken sequence survives: E2 82
    // 41 reads as U+FFFD, U+FFFD, "A".
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // Enough for any input, as each value uses up at least one byte.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out.push_back(next(utf8, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // U+1F600 becomes F0 9F 98 80: the top three bits, then three groups of six.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  // GLib's length-taking check also refuses a NUL byte, which decode() accepts as U+0000.
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

// Counts a malformed byte as one character, so the result equals decode(utf8).size().
size_t char_count(std::string_view utf8) {
  size_t n = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    next(utf8, i);
    ++n;
  }
  return n;
}

bool is_alphabetic(char32_t c) { return g_unichar_isalpha(c); }

bool is_numeric(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_decimal_digit(char32_t c) { return g_unichar_isdigit(c); }
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
bool is_upper(char32_t c) { return g_unichar_isupper(c); }
bool is_lower(char32_t c) { return g_unichar_islower(c); }

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return g_unichar_tolower(c);
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
      ++i;
      continue;
    }
    // A malformed byte comes out as the three bytes of U+FFFD, so the result can be longer than
    // the input.
    append_utf8(out, to_lower(next(utf8, i)));
  }
  return out;
}

std::u32string to_lower(std::u32string_view chars) {
  std::u32string out(chars);
  for (char32_t& c : out) c = to_lower(c);
  return out;
}

// The result is a view into the caller's string and lives no longer than that does.
std::string_view trim_start(std::string_view utf8) {
  size_t start = 0;
  while (start < utf8.size()) {
    // Decodes with a copy of the position, so the first character that isn't white space stays in
    // the result.
    size_t i = start;
    if (!is_whitespace(next(utf8, i))) break;
    start = i;
  }
  return utf8.substr(start);
}

std::string_view trim_end(std::string_view utf8) {
  size_t end = utf8.size();
  while (end > 0) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(utf8[b]) & 0xC0) == 0x80) --b;
    size_t i = b;
    char32_t c = next(utf8, i);
    // The decoded character must reach exactly to the end. In a space followed by a stray 80 byte,
    // the step back lands on the space, which ends one byte short, so nothing is trimmed.
    if (i != end || !is_whitespace(c)) break;
    end = b;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  for (char32_t c : decode(text)) {
    // decode() never yields a surrogate, so a value below 0x10000 is a complete unit by itself.
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // The remaining 20 bits are split in halves: U+1F600 leaves 0xF600, giving D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view units) {
  std::u32string chars;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    // The bounds check comes before the look at the next unit, so a high surrogate at the very end
    // falls through to the unpaired case.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      chars.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half is used up here; otherwise the next turn would read it as unpaired.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      chars.push_back(0xFFFD);
    } else {
      chars.push_back(u);
    }
  }
  return encode(chars);
}

}  // namespace mivona::text
