// Vocabulary learning: finds the names, product words and jargon of the user's world in
// the text around the caret while they dictate, counts each term, and on its third
// sighting adds it to the custom words (the `customWords` setting), announcing the new list
// with the event `custom-words`. A learned term that the user deletes from the custom words
// is dismissed and never learned again.
//
// The learning state lives under the key "learning" of the store file "vocabulary.json" in
// the application data directory; it is read at the start of every learn/edited call and
// not cached.
//
// Threads: learn runs on each dictation's output thread, edited on the main thread inside
// save_settings. Both hold vocabulary::LOCK for their whole read-change-write; learn takes
// settings::WRITING (through settings::update) while holding it, so the order is always
// vocabulary::LOCK, then settings::WRITING. candidates and on_screen take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "core/history.hpp"
#include "platform/app/app.hpp"

namespace vocabulary {

using mivona::Json;
using WordSet = std::unordered_set<std::string>;

// At most this many sighted-but-not-learned terms are kept after a learning pass.
inline constexpr size_t MAX_SEEN = 2000;
// Sightings after which a term is learned.
inline constexpr uint32_t LEARN_AT = 3;

struct Learning {
  std::map<std::string, uint32_t> seen;  // lower-case term -> sightings
  std::set<std::string> added;           // lower-case terms learning put into the custom words
  std::set<std::string> dismissed;       // learned terms the user removed; never counted again
  bool operator==(const Learning&) const = default;
};

// "seen", "added", "dismissed", in that order.
void to_json(Json& j, const Learning& l);
// Each key optional, other keys ignored; any other deviation fails.
mivona::Result<Learning> read_learning(const Json& j);

extern std::mutex LOCK;

namespace dictionary {

// The system word lists, in the order they are read.
std::vector<std::filesystem::path> default_files();
// One lower-cased entry per line of each file (line ending removed, nothing else trimmed).
// A file that is missing or not text adds nothing.
WordSet build(const std::vector<std::filesystem::path>& files);
// Chooses the word lists before the word set is first built; false once it is built.
bool use_files(std::vector<std::filesystem::path> files);
// The process's word set, built once on first use. Empty when no list could be read, and
// then the dictionary test rejects nothing.
const WordSet& words();

}  // namespace dictionary

// Why a piece of text is or is not a candidate term.
enum class Verdict {
  Kept,
  Length,      // fewer than 3 or more than 32 characters after trimming
  Symbol,      // one of # $ % & + / = @ \ _ ~ (links, addresses, code)
  FullStop,    // a "." inside
  NotLetterFirst,
  Digits,      // more than half decimal digits
  Hex,         // 8+ hexadecimal digits with a decimal digit among them
  Dictionary,  // a plain (not mixed-case) word of the word lists
  Repeated,    // the same form came earlier in the text
};
std::string_view name(Verdict v);

struct Piece {
  std::string text;  // the piece as trimmed
  Verdict verdict = Verdict::Kept;
  std::string term;  // what a kept piece yields (possessive ending removed)
};

// Every non-empty piece of the text between separators, with its verdict, in order.
std::vector<Piece> examine(std::string_view text, const WordSet& words);
// The candidate terms of a text, in order of first appearance.
std::vector<std::string> candidates(std::string_view text, const WordSet& words);
std::vector<std::string> candidates(std::string_view text);  // with dictionary::words()

// The candidate terms of the text around the caret (the nearby text, else before and
// after) that are not among the candidates of what recent dictations wrote.
std::vector<std::string> on_screen(platform::App& app, const history::ScreenContext& context);
template <class C>
  requires(!std::is_same_v<C, history::ScreenContext>)
std::vector<std::string> on_screen(platform::App& app, const C& context) {
  return on_screen(app, history::screen_context(context));
}

// Counts the terms; those sighted for the third time join the custom words.
void learn(platform::App& app, const std::vector<std::string>& terms);
// Called with the new `customWords` before it is stored: learned terms the user removed are
// dismissed.
void edited(platform::App& app, std::string_view custom_words);

// The stored learning state; empty on any failure, silently.
Learning load(platform::App& app);
// Stores it; a failure is logged ("couldn't save vocabulary learning: {}").
void save(platform::App& app, const Learning& learning);

}  // namespace vocabulary
