/*
 * Checks how shortcut texts become hotkeys, from two notations: the plus-separated one of the
 * settings, and the desktop's own with modifiers in angle brackets. Most cases sit in tables that
 * pair an input with its canonical text, which describe() makes from the parsed hotkey. Comparing
 * that text checks modifiers and key at once. The tests share no state and register no shortcut.
 */
#include <gtest/gtest.h>

#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "platform/shortcuts/keys.hpp"
#include "platform/shortcuts/shortcuts.hpp"

namespace {

namespace ps = platform::shortcuts;
using platform::shortcuts::fake::describe;

// Aliases, letter case, spaces around the plus and the order of modifiers must all fold into one
// form. "Ctrl+Alt+Shift+T" becomes "Control+Alt+Shift+KeyT": a bare letter gains the Key prefix,
// and Shift comes after the other modifiers.
TEST(Accelerator, ParsesTheTextsTheSettingsAndCandidatesUse) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"Alt+Space", "Alt+Space"},
      {"Option+Space", "Alt+Space"},
      {"alt+space", "Alt+Space"},
      {"Shift+Alt+Space", "Alt+Shift+Space"},
      {"Super+Shift+KeyD", "Super+Shift+KeyD"},
      {"Cmd+Shift+D", "Super+Shift+KeyD"},
      {"Control+Alt+T", "Control+Alt+KeyT"},
      {"Ctrl+Alt+Shift+T", "Control+Alt+Shift+KeyT"},
      {"CmdOrCtrl+Q", "Control+KeyQ"},
      {"CommandOrControl+,", "Control+Comma"},
      {"Escape", "Escape"},
      {"Esc", "Escape"},
      {"F5", "F5"},
      {"Control+Digit1", "Control+Digit1"},
      {"Super+Up", "Super+ArrowUp"},
      {"Alt + Space", "Alt+Space"},
      {"Control+Numpad5", "Control+Numpad5"},
  };
  for (const auto& c : cases) {
    auto hk = ps::parse(c.text);
    ASSERT_TRUE(hk) << c.text << ": " << hk.error().full();
    EXPECT_EQ(describe(*hk), c.canonical) << c.text;
  }
}

// The texts cover blanks, modifiers with no key, two keys, an unknown key, an unknown modifier and
// a gap between two pluses.
TEST(Accelerator, RefusesTextsThatAreNotOneKeyWithModifiers) {
  const char* bad[] = {"", "   ", "Alt+", "Alt", "Shift+Control", "Alt+Space+T", "Alt+Foo", "Hyper+Space", "Alt++Space"};
  for (const char* text : bad) {
    auto hk = ps::parse(text);
    // The message describes the hotkey only if there is one, as a refused text has no value to
    // read.
    EXPECT_FALSE(hk) << "'" << text << "' parsed as " << (hk ? describe(*hk) : "");
    if (!hk) {
      EXPECT_NE(hk.error().outer().find("couldn't parse the shortcut"), std::string::npos);
    }
  }
}

TEST(Accelerator, IdentifierDependsOnKeysNotSpelling) {
  EXPECT_EQ(ps::parse("Alt+Space")->id(), ps::parse("Option+SPACE")->id());
  EXPECT_NE(ps::parse("Escape")->id(), ps::parse("Shift+Escape")->id());
  EXPECT_NE(ps::parse("Alt+Space")->id(), ps::parse("Alt+Shift+Space")->id());
  // The plain Escape key has no modifier bits: its identifier is its key code.
  EXPECT_EQ(ps::parse("Escape")->id(), ps::key_code("Escape"));
}

// Here <Primary> and <Control> both mean Control, <Mod4> means Super, and "t" and "T" name the
// same key.
TEST(Accelerator, ReadsTheDesktopsKeyBindings) {
  struct Case {
    const char* binding;
    const char* canonical;  // "" when it must not parse
  };
  const Case cases[] = {
      {"<Super>space", "Super+Space"},
      {"<Primary><Alt>t", "Control+Alt+KeyT"},
      {"<Control><Alt>T", "Control+Alt+KeyT"},
      {"<Shift><Super>s", "Super+Shift+KeyS"},
      {"<Alt>F4", "Alt+F4"},
      {"<Control><Alt>Left", "Control+Alt+ArrowLeft"},
      {"<Mod4>d", "Super+KeyD"},
      {"Print", "PrintScreen"},
      {"<Super>Above_Tab", ""},
      {"disabled", ""},
      {"", ""},
      {"<Super", ""},
  };
  for (const auto& c : cases) {
    auto hk = ps::parse_gtk_binding(c.binding);
    if (*c.canonical == 0) {
      EXPECT_FALSE(hk) << c.binding;
    } else {
      ASSERT_TRUE(hk) << c.binding;
      EXPECT_EQ(describe(*hk), c.canonical) << c.binding;
    }
  }
}

}  // namespace
