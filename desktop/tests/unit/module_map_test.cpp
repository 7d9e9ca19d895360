// The module map (desktop/core/README.md) held against the code. Who calls a module is read
// from the sources: every file of another module that names "<module>::" outside comments and
// literals (a namespace alias of that name in the file aside; lib's registration of the shared
// state objects aside, which the map leaves out). Every use of another module's `imp`
// namespace is one that the map's list of such uses names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both paths hang on MIVONA_SOURCE_DIR, which the build has to define. kCore is built from
// kSource, so the two must stay in this order within the file.
const fs::path kSource = MIVONA_SOURCE_DIR;
const fs::path kCore = kSource / "desktop" / "core";

// Opens in binary, so the bytes and line ends come through unchanged. A file that can't be opened
// gives an empty string and no error; for the README that means an empty map, which the first test
// reports as a missing row.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The cast matters: std::isalnum is undefined for a negative value, and a byte of a UTF-8
// character in the sources can be negative as a plain char.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The source with its comments, string and character literals blanked out (line breaks kept).
std::string code_of(const std::string& src) {
  std::string out;
  out.reserve(src.size());
  size_t i = 0;
  // Moves the shared index `i` forward to `until`, writing one character for each one read, so the
  // result keeps the source's length and line numbers. The bound on src.size() also makes an
  // `until` of npos end at the end of the text.
  auto blank = [&](size_t until) {
    for (; i < until && i < src.size(); ++i) out += src[i] == '\n' ? '\n' : ' ';
  };
  while (i < src.size()) {
    const char c = src[i];
    const char next = i + 1 < src.size() ? src[i + 1] : '\0';
    if (c == '/' && next == '/') {
      // Stops before the line break, which the next round copies as ordinary code. A comment on a
      // last line without a break gives npos, and blank() then runs to the end.
      blank(src.find('\n', i));
    } else if (c == '/' && next == '*') {
      size_t end = src.find("*/", i + 2);
      blank(end == std::string::npos ? src.size() : end + 2);
    } else if (c == 'R' && next == '"' && (i == 0 || !word_char(src[i - 1]) || src[i - 1] == '8')) {
      // A raw string is tried before ordinary quotes because its text may hold quotes and
      // backslashes that end nothing. The closing mark is built from the delimiter: for
      // R"x(l::m)x" the part before the bracket is "x", so the search is for )x" and the whole
      // literal is blanked.
      size_t open = src.find('(', i);
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t end = src.find(close, open);
      blank(end == std::string::npos ? src.size() : end + close.size());
    } else if (c == '"' || (c == '\'' && (i == 0 || !std::isdigit(static_cast<unsigned char>(src[i - 1]))))) {
      // Walks to the matching quote, stepping two over a backslash and what it escapes. A line
      // break ends the walk too, so a stray quote can blank no more than the rest of its line. A
      // single quote right after a digit doesn't get here: it is a separator, as in 1'000.
      size_t j = i + 1;
      while (j < src.size() && src[j] != c && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
      blank(j + 1);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// A module is a .cpp file directly in desktop/core, named by its stem. Subfolders aren't entered,
// and a header alone makes no module.
std::set<std::string> module_names() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(kCore))
    if (e.path().extension() == ".cpp") out.insert(e.path().stem().string());
  return out;
}

// The module a core file belongs to ("tray_icons.hpp" is the tray's), or "main.cpp".
std::string owner_of(const fs::path& file, const std::set<std::string>& modules) {
  if (file.filename() == "main.cpp") return "main.cpp";
  // The whole stem is tried first, so a module whose own name has an underscore keeps it.
  // Otherwise the last part is cut off until a module fits: with just "a" known, "a_b_c" becomes
  // "a_b" and then "a". With no match the first word is left.
  std::string stem = file.stem().string();
  while (!modules.contains(stem) && stem.find('_') != std::string::npos) stem.erase(stem.rfind('_'));
  return stem;
}

struct Read {
  std::map<std::string, std::set<std::string>> callers;         // module -> files' modules naming it
  std::map<std::string, std::set<std::string>> imp_uses;        // caller -> "module::imp::name"
};

// Goes through desktop/main.cpp and the sources and headers of desktop/core, line by line, after
// blanking what isn't code. The owner of each file decides which names count as another module's.
Read read_code(const std::set<std::string>& modules) {
  std::vector<fs::path> files{kSource / "desktop" / "main.cpp"};
  for (const auto& e : fs::directory_iterator(kCore))
    if (e.path().extension() == ".cpp" || e.path().extension() == ".hpp") files.push_back(e.path());
  const std::regex name(R"(([a-z_][a-z0-9_]*)::)");
  const std::regex alias(R"(namespace\s+([a-z_][a-z0-9_]*)\s*=)");
  const std::regex imp(R"(\b([a-z_][a-z0-9_]*)::imp::([A-Za-z_][A-Za-z0-9_]*))");
  Read out;
  for (const auto& file : files) {
    const std::string owner = owner_of(file, modules);
    std::string code = code_of(read_text(file));
    std::set<std::string> aliases;
    // Aliases are gathered from the whole file before its lines are walked, so the place of the
    // declaration doesn't matter.
    for (std::sregex_iterator it(code.begin(), code.end(), alias), end; it != end; ++it) aliases.insert((*it)[1]);
    std::istringstream lines(code);
    for (std::string line; std::getline(lines, line);) {
      // The whole line is skipped, for callers and for `imp` uses alike.
      if (owner == "lib" && line.find("app.manage(std::make_shared<") != std::string::npos) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) {
        const auto at = static_cast<size_t>(it->position(0));
        // The pattern can also match inside a longer name. In "platform::notes::" the match on
        // "notes::" follows a colon, and in "FakeClock::" the match on "lock::" follows a letter;
        // neither names a module at the front, so both are dropped.
        if (at > 0 && (word_char(line[at - 1]) || line[at - 1] == ':')) continue;  // a nested name
        const std::string called = (*it)[1];
        // Namespaces such as std fall out here because they aren't in the module list.
        if (called == owner || !modules.contains(called) || aliases.contains(called)) continue;
        out.callers[called].insert(owner);
      }
      for (std::sregex_iterator it(line.begin(), line.end(), imp), end; it != end; ++it) {
        const std::string module = (*it)[1];
        if (module != owner && modules.contains(module))
          out.imp_uses[owner].insert(module + "::imp::" + std::string((*it)[2]));
      }
    }
  }
  return out;
}

// Returns the text between neighbouring bars, so "| a | b |" gives " a " and " b ". The bar that
// closes one cell opens the next; text before the first bar or after the last is dropped.
std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  size_t at = row.find('|');
  while (at != std::string::npos) {
    size_t next = row.find('|', at + 1);
    if (next == std::string::npos) break;
    cells.push_back(row.substr(at + 1, next - at - 1));
    at = next;
  }
  return cells;
}

// Strips spaces and backticks from both ends. For a string of nothing else the first erase empties
// it, and the second, at npos + 1 = 0, has nothing left to do.
std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" `"));
  s.erase(s.find_last_not_of(" `") + 1);
  return s;
}

// The README's side, in the same shape and under the same keys as Read, so the tests can compare
// set with set.
struct Map {
  std::map<std::string, std::set<std::string>> callers;
  std::map<std::string, std::set<std::string>> imp_uses;
};

// The "Called by" column: names before a ";" (what follows is a note), a parenthesis after a
// name says how ("lib (command table)").
Map read_map() {
  Map map;
  std::istringstream lines(read_text(kCore / "README.md"));
  std::string section;
  std::string caller;
  const std::regex imp(R"(`([a-z_][a-z0-9_]*::imp::[A-Za-z_][A-Za-z0-9_]*)`)");
  for (std::string line; std::getline(lines, line);) {
    // A "### " line doesn't match, so a subheading leaves the section as it is.
    if (line.rfind("## ", 0) == 0) section = line.substr(3);
    if (section == "Modules" && line.rfind("| `", 0) == 0) {
      auto cells = cells_of(line);
      if (cells.size() < 4) continue;
      const std::string module = trimmed(cells[0]);
      // Indexing creates the entry even if no caller follows. That lets the test tell a module
      // listed with no callers from one that has no row.
      std::set<std::string>& callers = map.callers[module];
      // A cell without ";" is taken whole, since find gives npos. "lib (command table), `notes`; a
      // note" is cut to its first two items, which become "lib" and "notes".
      std::string names = cells[3].substr(0, cells[3].find(';'));
      std::istringstream list(names);
      for (std::string item; std::getline(list, item, ',');) {
        item = trimmed(item.substr(0, item.find('(')));
        if (!item.empty()) callers.insert(item);
      }
    }
    // One item per caller: "- `caller` → `module::imp::name`, ...: why", wrapped lines indented.
    if (line.rfind("- `", 0) == 0) caller = trimmed(line.substr(2, line.find('`', 3) - 1));
    else if (line.rfind("  ", 0) != 0) caller.clear();
    // The caller set by an item's first line holds through its indented lines. A blank or
    // unindented line clears it, so names in later prose aren't credited to it.
    if (section.rfind("Calls below a module's front door", 0) == 0 && !caller.empty())
      for (std::sregex_iterator it(line.begin(), line.end(), imp), end; it != end; ++it)
        map.imp_uses[caller].insert((*it)[1]);
  }
  return map;
}

// A set is sorted, so equal sets give equal text, and a failed comparison prints the names
// themselves.
std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "(none)" : out;
}

TEST(ModuleMap, EachModulesCallersAreTheOnesTheCodeShows) {
  const auto modules = module_names();
  const Read code = read_code(modules);
  const Map map = read_map();
  for (const auto& module : modules) {
    SCOPED_TRACE(module);
    // An assertion, not an expectation: it leaves the test at the first missing row, and the at()
    // below relies on the row being there.
    ASSERT_TRUE(map.callers.contains(module)) << "the map has no row for " << module;
    const auto found = code.callers.contains(module) ? code.callers.at(module) : std::set<std::string>{};
    EXPECT_EQ(listed(map.callers.at(module)), listed(found)) << "the map's \"Called by\" (left) against the code";
  }
  // The other direction: a row whose module has no source file fails here.
  for (const auto& [module, _] : map.callers) EXPECT_TRUE(modules.contains(module)) << "no module " << module;
}

TEST(ModuleMap, EveryUseOfAnotherModulesImpIsExplained) {
  const auto modules = module_names();
  const Read code = read_code(modules);
  const Map map = read_map();
  // Callers come from both sides, so a use the README leaves out fails, and so does an entry whose
  // use is gone from the code.
  std::set<std::string> callers;
  for (const auto& [caller, _] : code.imp_uses) callers.insert(caller);
  for (const auto& [caller, _] : map.imp_uses) callers.insert(caller);
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller);
    const auto used = code.imp_uses.contains(caller) ? code.imp_uses.at(caller) : std::set<std::string>{};
    const auto told = map.imp_uses.contains(caller) ? map.imp_uses.at(caller) : std::set<std::string>{};
    EXPECT_EQ(listed(told), listed(used)) << "the map's list (left) against the code";
  }
}

TEST(ModuleMap, TheSourceReaderSeesNamesOnlyInCode) {
  const std::string src =
      "a::f(); // b::g()\n/* c::h() */ d::i(\"e::j\", 'k', R\"x(l::m)x\", 1'000);\nn::o;";
  const std::string code = code_of(src);
  for (const char* seen : {"a::f", "d::i", "n::o"}) EXPECT_NE(code.find(seen), std::string::npos) << seen;
  for (const char* unseen : {"b::g", "c::h", "e::j", "l::m"}) EXPECT_EQ(code.find(unseen), std::string::npos) << unseen;
  // Both breaks survive, the one that ends the line comment and the one before n::o, so
  // line-by-line reading still works on the blanked text.
  EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), 2);
}

}  // namespace
