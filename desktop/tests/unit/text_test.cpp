// The one white-space definition every module trims and splits by.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

namespace text = mivona::text;

TEST(WhiteSpace, IsTheUnicodeWhiteSpaceProperty) {
  struct Case {
    char32_t from, to;
    bool white;
  };
  const Case cases[] = {
      {0x0009, 0x000D, true},  // tab, line feed, line tabulation, form feed, carriage return
      {0x0020, 0x0020, true},
      {0x0085, 0x0085, true},  // next line
      {0x00A0, 0x00A0, true},
      {0x1680, 0x1680, true},
      {0x2000, 0x200A, true},
      {0x2028, 0x2029, true},  // line and paragraph separators
      {0x202F, 0x202F, true},
      {0x205F, 0x205F, true},
      {0x3000, 0x3000, true},
      {0x0000, 0x0008, false},
      {0x000E, 0x001F, false},  // information separators are not white space
      {0x0021, 0x0021, false},
      {0x0041, 0x0041, false},
      {0x0084, 0x0084, false},
      {0x0086, 0x0086, false},
      {0x00AD, 0x00AD, false},
      {0x180E, 0x180E, false},  // Mongolian vowel separator (no longer white space)
      {0x200B, 0x200D, false},  // zero-width space and joiners
      {0x2060, 0x2060, false},
      {0xFEFF, 0xFEFF, false},
      {0xFFFD, 0xFFFD, false},
  };
  for (const auto& c : cases) {
    for (char32_t ch = c.from; ch <= c.to; ++ch) {
      EXPECT_EQ(text::is_whitespace(ch), c.white) << fmt::format("U+{:04X}", static_cast<uint32_t>(ch));
    }
  }
}

TEST(WhiteSpace, TrimRemovesWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view in, start, end, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"\v a b \f", "a b \f", "\v a b", "a b"},
      {"\u0085x\u0085", "x\u0085", "\u0085x", "x"},
      {"\u00a0\u3000Zorb\u2009\u202f", "Zorb\u2009\u202f", "\u00a0\u3000Zorb", "Zorb"},
      {"\u2028\u2029x y\u205f\u1680", "x y\u205f\u1680", "\u2028\u2029x y", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero-width space stays
      {" \xff ", "\xff ", " \xff", "\xff"},  // a stray byte is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
  }
}

}  // namespace
