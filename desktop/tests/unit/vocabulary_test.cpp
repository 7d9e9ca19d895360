/*
 * Runs the vocabulary learner from raw text through to saved settings. The first tests hand text
 * and a word set to examine and candidates, which need no app and show how text is split and which
 * pieces are dropped. The later ones call learn, edited and on_screen on a fake app, then read the
 * results back from the learning state, custom words, events and log. A term moves from a count in
 * seen to added, and on to dismissed once the user removes it. The learning state is saved before
 * the settings, and the event follows a successful settings write.
 */
#include "core/vocabulary.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/debug.hpp"
#include "core/settings.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/store/fake/fake_store.hpp"
#include "stores_support.hpp"

namespace {

using mivona::Json;
using platform::fake::FakeApp;
using stores_test::TempDir;
using vocabulary::Learning;
using vocabulary::Verdict;
namespace fs = std::filesystem;

// Keys are lower case, as the dictionary builder produces them. "mcallister" and "iphone" are
// listed so that keeping McAllister and iPhone proves the mixed-case rule, and "muller" so that
// keeping Müller proves the lookup does not strip accents.
const vocabulary::WordSet kWords = {"ask",  "see",    "the",    "link",   "about", "let",    "berlin",
                                    "nasa", "rollout", "mcallister", "ticket", "iphone", "muller"};

TEST(VocabularyCandidates, EachPieceIsKeptOrDroppedForItsReason) {
  // Each text is examined alone; the row describes its last piece.
  struct Case {
    const char* text;
    const char* piece;
    Verdict verdict;
    // The term with any possessive 's removed, in its original case. It is empty for a dropped
    // piece.
    const char* term;
  };
  // Several rows sit on either side of a limit. Digits may make up half a piece but no more:
  // abc123 (3 of 6) is kept, ab1234 (4 of 6) is not. deadbeef12 is dropped as hex while deadbeef,
  // without a digit, and the shorter abc123 both pass. 32 characters fit and 33 do not.
  const Case cases[] = {
      {"Ask", "Ask", Verdict::Dictionary, ""},
      {"McAllister", "McAllister", Verdict::Kept, "McAllister"},  // mixed case beats the word list
      {"iPhone", "iPhone", Verdict::Kept, "iPhone"},
      {"Quarvik's", "Quarvik's", Verdict::Kept, "Quarvik"},
      {"Müller\u2019s", "Müller\u2019s", Verdict::Kept, "Müller"},
      {"O'Brien", "O'Brien", Verdict::Kept, "O'Brien"},
      {"Let's", "Let's", Verdict::Dictionary, ""},  // key "let"; its length counts before the 's goes
      {"Berlin", "Berlin", Verdict::Dictionary, ""},
      {"NASA", "NASA", Verdict::Dictionary, ""},
      {"rollouts", "rollouts", Verdict::Dictionary, ""},  // trailing s removed for the test
      {"AB-1234", "AB-1234", Verdict::Digits, ""},        // four digits of seven characters
      {"ab1234", "ab1234", Verdict::Digits, ""},
      {"abc123", "abc123", Verdict::Kept, "abc123"},
      {"deadbeef12", "deadbeef12", Verdict::Hex, ""},
      {"deadbeef", "deadbeef", Verdict::Kept, "deadbeef"},
      {"hi", "hi", Verdict::Length, ""},
      {"Abcdefghijklmnopqrstuvwxyzabcdefg", "Abcdefghijklmnopqrstuvwxyzabcdefg", Verdict::Length, ""},  // 33
      {"Abcdefghijklmnopqrstuvwxyzabcdef", "Abcdefghijklmnopqrstuvwxyzabcdef", Verdict::Kept,
       "Abcdefghijklmnopqrstuvwxyzabcdef"},
      {"--", "", Verdict::Length, ""},
      {"a.b.c", "a.b.c", Verdict::FullStop, ""},
      {"3rd", "3rd", Verdict::NotLetterFirst, ""},
      {"user@example", "user@example", Verdict::Symbol, ""},
      {"snake_case", "snake_case", Verdict::Symbol, ""},
      {"https://example.com/rollout", "example.com/rollout", Verdict::Symbol, ""},  // slash checked first
      {"--Zorb--", "Zorb", Verdict::Kept, "Zorb"},
      {"\u201cZephyrine\u201d", "Zephyrine", Verdict::Kept, "Zephyrine"},
      {"Ünïcödé", "Ünïcödé", Verdict::Kept, "Ünïcödé"},
      {"Quarvik QUARVIK", "QUARVIK", Verdict::Repeated, ""},
      {"Quarvik's Quarvik", "Quarvik", Verdict::Kept, "Quarvik"},  // another form, same term
  };
  for (const auto& c : cases) {
    auto pieces = vocabulary::examine(c.text, kWords);
    // Has to be an ASSERT, since back() on an empty vector is undefined. Even "--", which trims to
    // nothing, must still yield a piece.
    ASSERT_FALSE(pieces.empty()) << c.text;
    // The last piece matters where a text splits: the URL row parts at the colon into "https" and
    // "example.com/rollout", and the Repeated row needs the first Quarvik to have been seen
    // already.
    const auto& p = pieces.back();
    EXPECT_EQ(p.text, c.piece) << c.text;
    EXPECT_EQ(vocabulary::name(p.verdict), vocabulary::name(c.verdict)) << c.text;
    EXPECT_EQ(p.term, c.term) << c.text;
  }
}

TEST(VocabularyCandidates, SentenceYieldsItsUnusualTermsInOrder) {
  // Quarvik appears twice because "Quarvik's" and "Quarvik" are different pieces with the same
  // term, while QUARVIK differs from an earlier piece only in case and is dropped. "https", "and",
  // "then", "again" and "too" come through simply because kWords lacks them.
  EXPECT_EQ(vocabulary::candidates(
                "Ask McAllister about Quarvik's rollout, ticket AB-1234, see the link https://example.com/rollout "
                "and then Quarvik again; QUARVIK too.",
                kWords),
            (std::vector<std::string>{"McAllister", "Quarvik", "https", "and", "then", "Quarvik", "again", "too"}));
}

TEST(VocabularyCandidates, SeparatorsSplitAndOtherPunctuationIsTrimmed) {
  EXPECT_EQ(vocabulary::candidates("(Zorb)[Quarv]{Xyla}<Wubb>\"Vext\";Tarn:Sorl!Rusk?Pell|Omra*Nisk`Mirv", {}),
            (std::vector<std::string>{"Zorb", "Quarv", "Xyla", "Wubb", "Vext", "Tarn", "Sorl", "Rusk", "Pell",
                                      "Omra", "Nisk", "Mirv"}));
  // Hyphen and apostrophe join; full stops inside drop the piece, at the end are trimmed.
  EXPECT_EQ(vocabulary::candidates("Zorb-Quarv don't Vext. v1.2 ...Tarn...", {}),
            (std::vector<std::string>{"Zorb-Quarv", "don't", "Vext", "Tarn"}));
  EXPECT_TRUE(vocabulary::candidates("", {}).empty());
  EXPECT_TRUE(vocabulary::candidates("  ,,;; \n\t ", {}).empty());
}

// Every character of the one white-space definition parts words, a line tabulation and a
// next-line mark included; a zero-width space does not.
TEST(VocabularyCandidates, EveryUnicodeWhiteSpaceSeparates) {
  // The zero-width space neither splits the last piece nor gets it dropped as a symbol, so it
  // stays inside the returned term.
  EXPECT_EQ(vocabulary::candidates("Zorb\u0085Quarv\vXyla\u00a0Wubb\u3000Vext\u2028Tarn\u202fSorl\u200bRusk", {}),
            (std::vector<std::string>{"Zorb", "Quarv", "Xyla", "Wubb", "Vext", "Tarn", "Sorl\u200bRusk"}));
}

TEST(VocabularyCandidates, WithoutWordListsNothingIsDroppedAsADictionaryWord) {
  EXPECT_EQ(vocabulary::candidates("Berlin and NASA", {}), (std::vector<std::string>{"Berlin", "and", "NASA"}));
}

TEST(VocabularyDictionary, EveryLineBecomesOneLowerCaseEntry) {
  TempDir dir;
  // The carriage return goes with the line ending, but spaces are part of the entry, hence "
  // trailing " in the expected set. Ärger checks that lower-casing reaches beyond ASCII.
  stores_test::write_file(dir.path() / "words", "Berlin\r\nNASA\nrollout\n trailing \nÄrger\n");
  stores_test::write_file(dir.path() / "names", "McAllister\n");
  // A lone 0xE9 byte before a newline is not valid UTF-8, so this file adds nothing to the set.
  stores_test::write_file(dir.path() / "latin1", "caf\xe9\n");
  // The missing and the undecodable file come before "names", so finding "mcallister" proves that
  // neither stops the build.
  auto set = vocabulary::dictionary::build(
      {dir.path() / "words", dir.path() / "missing", dir.path() / "latin1", dir.path() / "names"});
  EXPECT_EQ(set, (vocabulary::WordSet{"berlin", "nasa", "rollout", " trailing ", "ärger", "mcallister"}));

  // Reads the word list of the machine running the test, not a fixture, so this part depends on
  // the installed package.
  auto system = vocabulary::dictionary::build(vocabulary::dictionary::default_files());
  EXPECT_GT(system.size(), 50000u) << "the wamerican word list is installed by scripts/install-deps.sh";
  EXPECT_TRUE(system.count("berlin"));
}

// A fresh app for each test, with its store files in a temporary directory. dir must stay declared
// before app: members are initialised in that order and app takes its path from dir, and app is
// then destroyed first.
struct Fixture {
  TempDir dir;
  FakeApp app{platform::Paths{dir.path(), {}, {}, {}}};

  Fixture() {
    app.manage(std::make_shared<history::History>());
    auto log = std::make_shared<debug::Debug>();
    log->capture = true;
    app.manage(log);
  }
  std::vector<std::string> debug() {
    std::vector<std::string> out;
    // Inside this member function debug:: still names the namespace, because lookup of a name
    // before :: ignores functions.
    for (const auto& e : debug::events(app)) out.push_back(fmt::format("{} | {} | {}", e.kind, e.label, e.detail.value_or("")));
    return out;
  }
  // Replaces the whole custom words text. ASSERT_TRUE returns from this helper alone, so a failed
  // update is reported but the calling test carries on.
  void custom_words(std::string words) {
    ASSERT_TRUE(settings::update(app, [&](settings::Settings& s) { s.custom_words = words; }));
  }
  std::vector<std::string> custom_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("custom-words")) out.push_back(e.payload.get<std::string>());
    return out;
  }
};

TEST(VocabularyLearning, ThirdSightingAddsTheTermToCustomWordsAndAnnouncesIt) {
  Fixture f;
  f.custom_words("Foo\nBar");
  stores_test::LogCapture logs({"vocabulary"});

  // "foo" matches the custom word Foo regardless of case and is not counted, so "baz" is the sole
  // entry in seen afterwards.
  vocabulary::learn(f.app, {"Baz", "foo"});
  vocabulary::learn(f.app, {"Baz"});
  EXPECT_TRUE(f.custom_events().empty());
  EXPECT_EQ(vocabulary::load(f.app).seen, (std::map<std::string, uint32_t>{{"baz", 2}}));

  vocabulary::learn(f.app, {"Baz"});
  // The newline-separated list is rewritten with ", " between the words, and the event carries
  // this full text, not just the new word.
  EXPECT_EQ(settings::load(f.app).custom_words, "Foo, Bar, Baz");
  EXPECT_EQ(f.custom_events(), std::vector<std::string>{"Foo, Bar, Baz"});
  Learning l = vocabulary::load(f.app);
  EXPECT_TRUE(l.seen.empty()) << "a hand-typed custom word is never counted";
  EXPECT_EQ(l.added, std::set<std::string>{"baz"});
  EXPECT_EQ(f.debug(), std::vector<std::string>{"vocabulary | Learned new words | Baz"});
  EXPECT_TRUE(logs.has("debug vocabulary: learned [\"Baz\"]"));

  // Learned terms are custom words now: never counted again.
  vocabulary::learn(f.app, {"baz", "BAZ"});
  EXPECT_TRUE(vocabulary::load(f.app).seen.empty());
  EXPECT_EQ(f.custom_events().size(), 1u);

  // The store file keeps the declared key order and is private.
  auto file = mivona::parse_json_strict(stores_test::read_file(f.dir.path() / "vocabulary.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["learning"].dump(), R"({"seen":{},"added":["baz"],"dismissed":[]})");
  EXPECT_EQ(stores_test::mode_of(f.dir.path() / "vocabulary.json"), 0600u);
}

TEST(VocabularyLearning, OneCallCountsEachSightingAndLearnsATermOnce) {
  Fixture f;
  // The third "Quarvik" reaches the threshold. The lower-case one after it leaves neither a new
  // count nor a second custom word, and Zorb stays at 1.
  vocabulary::learn(f.app, {"Quarvik", "Quarvik", "Zorb", "Quarvik", "quarvik"});
  EXPECT_EQ(settings::load(f.app).custom_words, "Quarvik");
  EXPECT_EQ(vocabulary::load(f.app).seen, (std::map<std::string, uint32_t>{{"zorb", 1}}));
}

TEST(VocabularyLearning, RemovedLearnedTermsAreDismissedAndNeverLearnedAgain) {
  Fixture f;
  f.custom_words("Foo");
  for (int i = 0; i < 3; ++i) vocabulary::learn(f.app, {"Quarvik"});
  ASSERT_EQ(settings::load(f.app).custom_words, "Foo, Quarvik");

  // Removing a hand-typed word changes nothing in the learning state.
  Learning before = vocabulary::load(f.app);
  // edited receives the new custom words text and compares it with added. Foo is gone from this
  // text, but Foo was never learned, and Quarvik is still there.
  vocabulary::edited(f.app, "Quarvik");
  EXPECT_EQ(vocabulary::load(f.app), before);

  // Now the learned term is missing, so it moves from added to dismissed. edited updates the
  // learning state; the settings are written separately on the next line.
  vocabulary::edited(f.app, "Foo");
  f.custom_words("Foo");
  Learning l = vocabulary::load(f.app);
  EXPECT_TRUE(l.added.empty());
  EXPECT_EQ(l.dismissed, std::set<std::string>{"quarvik"});

  for (int i = 0; i < 5; ++i) vocabulary::learn(f.app, {"Quarvik", "QUARVIK"});
  EXPECT_EQ(settings::load(f.app).custom_words, "Foo");
  EXPECT_TRUE(vocabulary::load(f.app).seen.empty());
  EXPECT_EQ(f.custom_events().size(), 1u);
}

TEST(VocabularyLearning, MoreThan2000SightedTermsDropTheLeastSightedFirst) {
  Fixture f;
  Learning l;
  for (int i = 0; i < 1999; ++i) l.seen[fmt::format("term{:04}", i)] = 2;
  l.seen["rare"] = 1;
  vocabulary::save(f.app, l);

  // With 1999 terms at 2 and "rare" at 1 the table is exactly full, so "fresh" makes 2001 and one
  // term has to go.
  vocabulary::learn(f.app, {"fresh"});
  Learning after = vocabulary::load(f.app);
  EXPECT_EQ(after.seen.size(), vocabulary::MAX_SEEN);
  size_t twice = 0;
  for (const auto& [term, n] : after.seen) twice += (n == 2);
  EXPECT_EQ(twice, 1999u);
  // "rare" and "fresh" are tied at one sighting, so the test accepts the loss of either.
  EXPECT_EQ(after.seen.count("rare") + after.seen.count("fresh"), 1u);
}

TEST(VocabularyLearning, TakesTheVocabularyLockBeforeTheSettingsLock) {
  Fixture f;
  Learning l;
  // Two sightings are stored so that a single call reaches the third and goes on to the settings
  // write.
  l.seen["quarvik"] = 2;
  vocabulary::save(f.app, l);

  // Until writing.unlock() below, use EXPECT rather than ASSERT. An early return would destroy the
  // async future first, and its destructor waits for learn, which would be waiting for the lock
  // still held here.
  std::unique_lock writing(settings::WRITING);
  auto learning = std::async(std::launch::async, [&] { vocabulary::learn(f.app, {"Quarvik"}); });
  // learn holds the vocabulary lock while it waits for the settings lock.
  bool holds = false;
  for (int i = 0; i < 400 && !holds; ++i) {
    // Getting the lock means learn has not taken it yet, so it is released at once to let learn
    // proceed. The loop gives up after about two seconds (400 tries of 5 ms).
    if (vocabulary::LOCK.try_lock()) {
      vocabulary::LOCK.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      holds = true;
    }
  }
  EXPECT_TRUE(holds);
  EXPECT_EQ(learning.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The learning state is saved before the settings are touched.
  EXPECT_EQ(vocabulary::load(f.app).added, std::set<std::string>{"quarvik"});
  writing.unlock();
  learning.get();
  EXPECT_EQ(settings::load(f.app).custom_words, "Quarvik");

  // edited needs only the vocabulary lock: it runs while a settings writer holds its lock.
  writing.lock();
  auto editing = std::async(std::launch::async, [&] { vocabulary::edited(f.app, ""); });
  EXPECT_EQ(editing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Released before get(), so that an edited which did wait for the settings lock would fail the
  // check above instead of hanging the test.
  writing.unlock();
  editing.get();
  EXPECT_EQ(vocabulary::load(f.app).dismissed, std::set<std::string>{"quarvik"});
}

TEST(VocabularyLearning, FailedSettingsWriteWarnsAndAnnouncesNothing) {
  FakeApp app;
  auto stores = std::make_shared<platform::store::fake::FakeStores>();
  app.facilities().install<platform::store::Stores>(stores);
  app.manage(std::make_shared<history::History>());
  // Just the settings store fails; vocabulary.json stays writable, so the term remains in added
  // although it never reached the custom words.
  stores->store("settings.json")->fail_writes("disk full");
  stores_test::LogCapture logs({"vocabulary"});

  for (int i = 0; i < 3; ++i) vocabulary::learn(app, {"Quarvik"});
  EXPECT_TRUE(logs.has("warning couldn't save vocabulary: disk full"));
  EXPECT_TRUE(app.events_named("custom-words").empty());
  EXPECT_EQ(vocabulary::load(app).added, std::set<std::string>{"quarvik"});
}

TEST(VocabularyLearning, UnwritableLearningStoreWarnsAndStillLearnsWithinTheCall) {
  FakeApp app;
  auto stores = std::make_shared<platform::store::fake::FakeStores>();
  app.facilities().install<platform::store::Stores>(stores);
  app.manage(std::make_shared<history::History>());
  stores->store("vocabulary.json")->fail_writes("read-only");
  stores_test::LogCapture logs({"vocabulary"});

  // All three sightings go into one call because counts that cannot be saved would be lost between
  // calls. Within a call they are kept in memory.
  vocabulary::learn(app, {"Quarvik", "Quarvik", "Quarvik"});
  EXPECT_TRUE(logs.has("warning couldn't save vocabulary learning: read-only"));
  EXPECT_EQ(settings::load(app).custom_words, "Quarvik");
}

TEST(VocabularyStore, UnreadableStateStartsEmptyAndIsKeptAsideBeforeItIsReplaced) {
  // A negative count, a string in place of a list, a duplicate key and a non-object. One bad part
  // rejects the whole state: the second value has a valid seen entry that is not salvaged.
  const char* values[] = {
      R"({"seen": {"quarvik": -1}})",
      R"({"seen": {"quarvik": 1}, "added": "zorb"})",
      R"({"added": ["zorb"], "added": ["zorb"]})",
      R"([])",
  };
  for (const char* value : values) {
    Fixture f;
    std::string original = std::string("{\"learning\": ") + value + "}";
    stores_test::write_file(f.dir.path() / "vocabulary.json", original);
    EXPECT_EQ(vocabulary::load(f.app), Learning{}) << value;
    // This call saves new state over the unreadable file, so the original must have been set aside
    // by the time it returns.
    vocabulary::learn(f.app, {"Zephyrine"});
    auto kept = stores_test::files_starting(f.dir.path(), "vocabulary.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u) << value;
    EXPECT_EQ(stores_test::read_file(kept[0]), original);
    EXPECT_EQ(vocabulary::load(f.app).seen, (std::map<std::string, uint32_t>{{"zephyrine", 1}}));
  }
  // Each key is optional and unknown keys are ignored.
  auto l = vocabulary::read_learning(Json::parse(R"({"dismissed": ["a"], "future": 1})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->dismissed, std::set<std::string>{"a"});
}

TEST(VocabularyOnScreen, TermsTheProgramWroteItselfAreNotLearnedFromTheScreen) {
  Fixture f;
  history::begin(f.app, 1, "in place");
  history::finish(f.app, history::Inserted{"Quarvik, Zorblat"});

  // When the last field is set, the two before it are not used. Comparison with the inserted text
  // ignores case and the possessive, so "quarvik" and "Zorblat's" are both left out.
  history::ScreenContext nearby{std::nullopt, std::nullopt, "Ignored", "Ignored", "quarvik; Zephyrine; Zorblat's"};
  EXPECT_EQ(vocabulary::on_screen(f.app, nearby), std::vector<std::string>{"Zephyrine"});

  // Without the last field, terms come from the two texts before it, in that order, with the same
  // exclusion of inserted terms.
  history::ScreenContext around{std::nullopt, std::nullopt, "Frobnitz Quarvik", "Xylander", std::nullopt};
  EXPECT_EQ(vocabulary::on_screen(f.app, around), (std::vector<std::string>{"Frobnitz", "Xylander"}));

  EXPECT_TRUE(vocabulary::on_screen(f.app, history::ScreenContext{}).empty());
}

}  // namespace
