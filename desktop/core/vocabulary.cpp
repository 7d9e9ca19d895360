/*
 * Cuts text into candidate terms and keeps the sighting counts that turn a term into a custom
 * word. Text is split at separators, each piece is trimmed, and judge decides on it, so examine
 * and candidates follow one set of rules. on_screen applies them to the text around the caret and
 * drops what recent dictations produced. learn counts the terms it is given, and edited moves
 * deleted ones to dismissed; both load the stored state, change it and save it under LOCK. The
 * dictionary set is built once per process and read without a lock afterwards.
 */
#include "core/vocabulary.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/debug.hpp"
#include "core/settings.hpp"
#include "platform/store/store.hpp"

namespace vocabulary {

namespace jr = mivona::json_read;
namespace text = mivona::text;

// Guards the stored state rather than a variable. load and save don't take it, so code that reads,
// changes and writes the state has to hold it across all three steps or lose another thread's
// counts. It isn't recursive: learn and edited mustn't be called with it held.
std::mutex LOCK;

namespace {

constexpr std::string_view kFile = "vocabulary.json";
constexpr std::string_view kKey = "learning";
constexpr size_t kMinChars = 3;
constexpr size_t kMaxChars = 32;

// Hyphen, apostrophe, full stop and slash are not separators, so "docs/readme.md" stays one piece
// and judge rejects it whole; splitting it would have "docs" and "readme" judged as terms of their
// own.
bool is_separator(char32_t c) {
  switch (c) {
    case U'(': case U')': case U'[': case U']': case U'{': case U'}': case U'<': case U'>':
    case U'"': case U'\u201C': case U'\u201D': case U',': case U';': case U':': case U'!':
    case U'?': case U'|': case U'*': case U'`':
      return true;
    default:
      return text::is_whitespace(c);
  }
}

// Matters only inside a piece, since for_each_piece has already trimmed the ends: "snake_case" is
// rejected for its underscore, while "@anna" arrives as "anna" and passes this test.
bool is_code_symbol(char32_t c) {
  switch (c) {
    case U'#': case U'$': case U'%': case U'&': case U'+': case U'/': case U'=': case U'@':
    case U'\\': case U'_': case U'~':
      return true;
    default:
      return false;
  }
}

bool is_ascii_hex(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

bool ends_with(std::u32string_view s, std::u32string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes every trailing "'s", then every trailing "’s".
std::u32string_view without_possessive(std::u32string_view s) {
  while (ends_with(s, U"'s")) s.remove_suffix(2);
  while (ends_with(s, U"\u2019s")) s.remove_suffix(2);
  return s;
}

// Judges one trimmed piece; `forms` holds the lower-case forms returned so far.
Verdict judge(std::u32string_view piece, const WordSet& words, std::unordered_set<std::u32string>& forms,
              std::string& term) {
  size_t n = piece.size();
  // Also catches the empty piece that trimming leaves of text such as "--", so reading piece[0]
  // further down is valid.
  if (n < kMinChars || n > kMaxChars) return Verdict::Length;
  size_t digits = 0;
  bool all_hex = true;
  bool upper_after_first = false;
  bool any_lower = false;
  bool symbol = false;
  bool full_stop = false;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = piece[i];
    symbol = symbol || is_code_symbol(c);
    full_stop = full_stop || c == U'.';
    if (text::is_decimal_digit(c)) ++digits;
    all_hex = all_hex && is_ascii_hex(c);
    if (i > 0 && text::is_upper(c)) upper_after_first = true;
    if (text::is_lower(c)) any_lower = true;
  }
  // The tests run in a fixed order and the first that fits gives the verdict: "a/b.c" is Symbol
  // although it has a full stop too.
  if (symbol) return Verdict::Symbol;
  if (full_stop) return Verdict::FullStop;
  if (!text::is_alphabetic(piece[0])) return Verdict::NotLetterFirst;
  // Exactly half is still allowed: "ab12" gives 4 > 4 and passes, "a123" gives 6 > 4 and is
  // rejected. The hex test after it needs a digit as well, so "deadbeef" passes it and "deadbee1"
  // doesn't.
  if (digits * 2 > n) return Verdict::Digits;
  // All ASCII hex digits: one byte each, so the character count is the byte count.
  if (all_hex && n >= 8 && digits > 0) return Verdict::Hex;

  std::u32string lower = text::to_lower(piece);
  // A capital after the first character together with a lower-case letter, as in "GitHub", exempts
  // the piece from the word lists. "NASA" has no lower-case letter and is looked up.
  bool mixed_case = upper_after_first && any_lower;
  if (!mixed_case && !words.empty()) {
    std::u32string_view key = without_possessive(lower);
    // The stem lets a simple plural match a list that has only the singular: "cats" is tried as
    // "cats" and as "cat". Every trailing s goes, so "boss" becomes "bo", which is why the
    // unstripped key is tried too.
    std::u32string_view stem = key;
    while (!stem.empty() && stem.back() == U's') stem.remove_suffix(1);
    if (words.count(text::encode(key)) || words.count(text::encode(stem))) return Verdict::Dictionary;
  }
  // Only pieces that passed the earlier tests are recorded, so a rejected word gets its own reason
  // each time it occurs. The comparison is in lower case: after "GitHub", a later "gitHub" is
  // Repeated and the first spelling is the one returned.
  if (!forms.insert(lower).second) return Verdict::Repeated;
  term = text::encode(without_possessive(piece));
  return Verdict::Kept;
}

// Calls fn(trimmed piece) for every non-empty piece between separators.
template <class Fn>
void for_each_piece(std::u32string_view chars, Fn&& fn) {
  size_t start = 0;
  // Runs one step past the end, so the last piece is closed even when no separator follows it.
  for (size_t i = 0; i <= chars.size(); ++i) {
    if (i < chars.size() && !is_separator(chars[i])) continue;
    std::u32string_view raw = chars.substr(start, i - start);
    start = i + 1;
    if (raw.empty()) continue;
    size_t b = 0;
    size_t e = raw.size();
    while (b < e && !text::is_alphanumeric(raw[b])) ++b;
    while (e > b && !text::is_alphanumeric(raw[e - 1])) --e;
    fn(raw.substr(b, e - b));
  }
}

// Quotes and backslashes inside a term are escaped, so it stays clear in the log where each term
// ends.
std::string debug_list(const std::vector<std::string>& terms) {
  std::string out = "[";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : terms[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::set<std::string> lower_set(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& w : list) out.insert(text::to_lower(w));
  return out;
}

mivona::Result<std::shared_ptr<platform::store::KeyValueStore>> open_store(platform::App& app) {
  return platform::store::stores(app).open(kFile);
}

mivona::Result<std::set<std::string>> read_terms(const Json& j) {
  if (!j.is_array()) return jr::invalid_type(j, "a sequence");
  std::set<std::string> out;
  for (const auto& item : j) {
    auto s = jr::string(item);
    if (!s) return std::move(s).error();
    out.insert(std::move(*s));
  }
  return out;
}

}  // namespace

// ---- JSON ----

void to_json(Json& j, const Learning& l) {
  j = Json::object();
  Json seen = Json::object();
  for (const auto& [term, n] : l.seen) seen[term] = n;
  j["seen"] = std::move(seen);
  j["added"] = Json(l.added);
  j["dismissed"] = Json(l.dismissed);
}

// Fails as a whole rather than returning what was read so far. save uses the same function to
// decide whether the stored value must be copied before it is replaced, so loosening a check here
// also changes what gets kept.
mivona::Result<Learning> read_learning(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Learning");
  Learning l;
  for (const auto& [key, v] : j.items()) {
    if (key == "seen") {
      if (!v.is_object()) return jr::invalid_type(v, "a map");
      for (const auto& [term, n] : v.items()) {
        auto count = jr::u32(n);
        if (!count) return std::move(count).error();
        l.seen[term] = *count;
      }
    } else if (key == "added" || key == "dismissed") {
      auto terms = read_terms(v);
      if (!terms) return std::move(terms).error();
      (key == "added" ? l.added : l.dismissed) = std::move(*terms);
    }
  }
  return l;
}

// ---- The word lists ----

namespace dictionary {
namespace {

// mutex guards files and ready. set is protected by built instead, because words hands out a
// reference to it that callers use with no lock held.
struct Words {
  std::mutex mutex;
  std::vector<std::filesystem::path> files = default_files();
  std::once_flag built;
  bool ready = false;
  WordSet set;
};

Words& state() {
  static Words w;
  return w;
}

}  // namespace

std::vector<std::filesystem::path> default_files() {
  return {"/usr/share/dict/words", "/usr/share/dict/propernames"};
}

WordSet build(const std::vector<std::filesystem::path>& files) {
  WordSet out;
  for (const auto& f : files) {
    auto data = mivona::files::read_system_file(f);
    if (!data || !text::is_valid_utf8(*data)) continue;
    std::string_view rest = *data;
    // One entry per newline, plus one for a last line without it; reserving ahead avoids repeated
    // rehashing while a large list loads.
    out.reserve(out.size() + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // On a last line without a newline nl is npos: the whole rest becomes the line, and rest
      // then becomes empty, which ends the loop.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.insert(text::to_lower(line));
    }
  }
  return out;
}

bool use_files(std::vector<std::filesystem::path> files) {
  auto& w = state();
  std::lock_guard lock(w.mutex);
  if (w.ready) return false;
  w.files = std::move(files);
  return true;
}

const WordSet& words() {
  auto& w = state();
  std::call_once(w.built, [&w] {
    std::vector<std::filesystem::path> files;
    {
      // The list is copied and ready set under one lock, so use_files either comes before the copy
      // and takes effect, or returns false. The files are read with the mutex free; other callers
      // of words wait in call_once until set is complete.
      std::lock_guard lock(w.mutex);
      files = w.files;
      w.ready = true;
    }
    w.set = build(files);
  });
  return w.set;
}

}  // namespace dictionary

// ---- Candidates ----

std::string_view name(Verdict v) {
  switch (v) {
    case Verdict::Kept: return "kept";
    case Verdict::Length: return "length";
    case Verdict::Symbol: return "symbol";
    case Verdict::FullStop: return "full stop";
    case Verdict::NotLetterFirst: return "not a letter first";
    case Verdict::Digits: return "digits";
    case Verdict::Hex: return "hex";
    case Verdict::Dictionary: return "dictionary";
    case Verdict::Repeated: return "repeated";
  }
  return "kept";
}

std::vector<Piece> examine(std::string_view input, const WordSet& words) {
  std::vector<Piece> out;
  std::unordered_set<std::u32string> forms;
  for_each_piece(text::decode(input), [&](std::u32string_view piece) {
    Piece p;
    p.text = text::encode(piece);
    p.verdict = judge(piece, words, forms, p.term);
    out.push_back(std::move(p));
  });
  return out;
}

std::vector<std::string> candidates(std::string_view input, const WordSet& words) {
  std::vector<std::string> out;
  std::unordered_set<std::u32string> forms;
  std::string term;
  for_each_piece(text::decode(input), [&](std::u32string_view piece) {
    // judge assigns term anew whenever it returns Kept, so the string can be reused after being
    // moved from.
    if (judge(piece, words, forms, term) == Verdict::Kept) out.push_back(std::move(term));
  });
  return out;
}

std::vector<std::string> candidates(std::string_view input) { return candidates(input, dictionary::words()); }

std::vector<std::string> on_screen(platform::App& app, const history::ScreenContext& context) {
  // Dictated text is on the screen too; without this filter the program's own output would count
  // as sightings.
  std::unordered_set<std::string> mine;
  for (const auto& t : candidates(history::written(app))) mine.insert(text::to_lower(t));
  std::string screen;
  if (context.nearby) {
    screen = *context.nearby;
  } else {
    if (context.before) screen = *context.before;
    if (context.after) {
      // The newline is a separator, so "foo" before the caret and "bar" after it stay two pieces
      // and don't fuse into "foobar".
      if (context.before) screen += '\n';
      screen += *context.after;
    }
  }
  std::vector<std::string> out;
  for (auto& t : candidates(screen)) {
    if (!mine.count(text::to_lower(t))) out.push_back(std::move(t));
  }
  return out;
}

// ---- Learning ----

void learn(platform::App& app, const std::vector<std::string>& terms) {
  if (terms.empty()) return;
  std::lock_guard lock(LOCK);
  Learning l = load(app);
  // Terms already in the custom words, typed or learned, are never counted.
  std::set<std::string> custom = lower_set(settings::custom_word_list(settings::load(app).custom_words));
  std::vector<std::string> learned;
  for (const auto& term : terms) {
    std::string form = text::to_lower(term);
    // Skipped terms leave seen untouched, so a dismissed term can't climb back to the threshold.
    if (custom.count(form) || l.dismissed.count(form)) continue;
    uint32_t& count = l.seen[form];
    ++count;
    if (count >= LEARN_AT) {
      // The third sighting moves the form from seen to added: a stored 2 becomes 3 and meets
      // LEARN_AT. count refers into the map and mustn't be used after this erase.
      l.seen.erase(form);
      l.added.insert(form);
      // Keeps a second occurrence in the same terms from starting a new count at 1 for a word just
      // learned. learned takes the spelling of this sighting, while the stored sets hold lower
      // case.
      custom.insert(form);
      learned.push_back(term);
    }
  }
  // Drops the terms with the fewest sightings: 2003 entries lose three. The stable sort leaves
  // equal counts in the map's key order, so among those the earlier keys go first.
  if (l.seen.size() > MAX_SEEN) {
    std::vector<std::pair<std::string, uint32_t>> all(l.seen.begin(), l.seen.end());
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = 0; i < all.size() - MAX_SEEN; ++i) l.seen.erase(all[i].first);
  }
  // Saved even when nothing was learned, since the counts have changed.
  save(app, l);
  if (learned.empty()) return;

  auto log = mivona::log::target("vocabulary");
  log->debug("vocabulary: learned {}", debug_list(learned));
  std::string joined;
  for (const auto& t : learned) {
    if (!joined.empty()) joined += ", ";
    joined += t;
  }
  debug::event(app, "vocabulary", "Learned new words", joined);
  // Appends to the settings handed to the callback, not to the list loaded above, which served
  // only as a filter and may be outdated by now.
  auto updated = settings::update(app, [&learned](settings::Settings& s) {
    s.custom_words = settings::append_custom_words(s.custom_words, learned);
  });
  if (!updated) {
    log->warn("couldn't save vocabulary: {}", updated.error());
    return;
  }
  app.emit_all("custom-words", updated->custom_words);
}

void edited(platform::App& app, std::string_view custom_words) {
  std::lock_guard lock(LOCK);
  Learning l = load(app);
  std::set<std::string> now = lower_set(settings::custom_word_list(custom_words));
  std::vector<std::string> removed;
  for (const auto& term : l.added) {
    // Both sides are lower case, so changing only the capitals of a learned word isn't taken for a
    // deletion. Words the user typed in are not in added, and deleting them dismisses nothing.
    if (!now.count(term)) removed.push_back(term);
  }
  if (removed.empty()) return;
  for (const auto& term : removed) {
    l.added.erase(term);
    l.dismissed.insert(term);
  }
  save(app, l);
}

Learning load(platform::App& app) {
  auto store = open_store(app);
  if (!store) return {};
  auto stored = (*store)->get(kKey);
  if (!stored || !*stored) return {};
  auto l = read_learning(**stored);
  return l ? std::move(*l) : Learning{};
}

void save(platform::App& app, const Learning& learning) {
  auto log = mivona::log::target("vocabulary");
  auto store = open_store(app);
  if (!store) {
    log->warn("couldn't save vocabulary learning: {}", store.error());
    return;
  }
  // A stored state that could not be read is kept as it is before it is replaced.
  if (auto stored = (*store)->get(kKey); stored && (!*stored || !read_learning(**stored))) {
    // load returns an empty state for such a value, so the write below would otherwise wipe what
    // was stored. If no copy can be made, the old value stays and this change is given up.
    auto kept = (*store)->keep_copy("unreadable");
    if (!kept) {
      log->warn("couldn't save vocabulary learning: {}", kept.error());
      return;
    }
    log->warn("the stored vocabulary learning couldn't be read; kept it as {}", kept->string());
  }
  if (auto st = (*store)->set(kKey, Json(learning)); !st) {
    log->warn("couldn't save vocabulary learning: {}", st.error());
  }
}

}  // namespace vocabulary
