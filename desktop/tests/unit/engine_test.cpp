/*
 * Exercises a speech recogniser from its smallest rules up to whole transcriptions. The first
 * tests call the pure steps directly: picking the best score, turning token ids into text, reading
 * the vocabulary and settling the shape of the decoder states. The later ones load small model
 * sets from the fixtures through Engine::load and feed transcribe with numbers that act as frame
 * codes, so the expected text follows from the codes. Errors are compared as the text of their
 * whole chain, which makes the wording part of what is tested.
 */
#include "core/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "tests/fixtures/recogniser/models.hpp"

namespace {

using recogniser_fixtures::set;

// Builds a float from its exact bit pattern, since arithmetic gives no control over the sign or
// payload of a NaN.
float bits(uint32_t b) { return std::bit_cast<float>(b); }

// The three NaNs differ in one respect each: kPosNanHigh has a payload larger by one, and kNegNan
// has the sign bit set. Ordinary comparisons with a NaN are false, so the tests tell them apart by
// rank alone.
const float kPosNan = bits(0x7fc00000);
const float kPosNanHigh = bits(0x7fc00001);
const float kNegNan = bits(0xffc00000);
const float kInf = std::numeric_limits<float>::infinity();

TEST(RecogniserArgmax, FollowsTheTotalOrderAndTheLastOfEqualValuesWins) {
  struct Case {
    const char* name;
    std::vector<float> values;
    // The index of the winner, not its value; an empty list has none, which differs from index 0.
    std::optional<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty has no index", {}, std::nullopt},
      {"plain maximum", {1, 3, 2}, 1},
      {"tie takes the last", {2, 2, 1, 2}, 3},
      {"+0 ranks above -0", {+0.0f, -0.0f}, 0},
      {"-0 ranks below +0", {-0.0f, +0.0f}, 1},
      {"+NaN ranks above +inf", {kInf, kPosNan, 1}, 1},
      {"+NaN first still wins", {kPosNan, kInf}, 0},
      {"-NaN ranks below -inf", {kNegNan, -kInf, kNegNan}, 1},
      {"all -NaN: last wins", {kNegNan, kNegNan}, 1},
      {"larger NaN payload ranks higher", {kPosNanHigh, kPosNan}, 0},
      {"denormal above zero", {std::numeric_limits<float>::denorm_min(), 0.0f}, 0},
      {"negatives", {-3, -1, -2}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::argmax(c.values), c.expected) << c.name;
}

// Long lists take a vectorised path: it must agree with the plain rule at every length and
// wherever the winners sit.
TEST(RecogniserArgmax, LongListsAgreeWithTheOneByOneRule) {
  // The plain rule as an oracle: one pass that compares integer keys. It reads v[0] without a
  // check, so it needs a list of at least one value, which the lengths below provide.
  auto reference = [](const std::vector<float>& v) {
    // Maps a float to an integer that sorts in the total order. Positive floats already sort by
    // their bits; negative ones sort backwards, so their lower 31 bits are flipped. For example -0
    // is 0x80000000 and becomes -1, just below +0 at 0, while -inf becomes 0x807fffff and stays
    // above the -NaN at 0x803fffff.
    auto key = [](float f) {
      auto b = std::bit_cast<int32_t>(f);
      return b < 0 ? b ^ 0x7fffffff : b;
    };
    size_t best = 0;
    // The comparison is >= and not >, so a later equal value replaces the earlier one: {2, 2, 1,
    // 2} ends at index 3.
    for (size_t i = 1; i < v.size(); ++i)
      if (key(v[i]) >= key(v[best])) best = i;
    return best;
  };
  // The fixed seed makes a failure repeatable: the same build draws the same lists on each run.
  std::mt19937 rng(5);
  const float odd_values[] = {kPosNan, kNegNan, kInf, -kInf, 0.0f, -0.0f, 1e30f, -1e30f, 7.0f};
  // The lengths lie on and beside multiples of 4, 16 and 32, so that whole blocks leave remainders
  // of different sizes: 17 is 16 + 1, and 8198 is 8192 + 6.
  for (size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 33u, 100u, 8193u, 8198u}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<float> v(n);
      std::uniform_int_distribution<int> small(-3, 3);
      for (auto& x : v) x = static_cast<float>(small(rng));  // many ties
      std::uniform_int_distribution<size_t> at(0, n - 1);
      // Rounds take turns in placing zero to three odd values. Round 0 leaves the small integers
      // alone, and round 7 makes three draws, which may hit the same place twice.
      for (int k = round % 4; k > 0; --k) v[at(rng)] = odd_values[rng() % std::size(odd_values)];
      ASSERT_EQ(engine::argmax(v), reference(v)) << "n=" << n << " round=" << round;
    }
  }
}

TEST(RecogniserDetokenize, SkipsControlAndUnknownIdsAndTrimsUnicodeSpace) {
  // Ids are positions in this list, 0 to 10, so 11 is the first id past the end. The bytes e2 96
  // 81 are U+2581, the mark that starts a word. The literal of token 7 is split before "b" because
  // a hex escape takes in every hex digit that follows, and b is one.
  const std::vector<std::string> vocab = {
      "<blk>", "\xe2\x96\x81hi", "there", "<", ">", "<>", "", "a\xe2\x96\x81\xe2\x96\x81" "b",
      "\xe3\x80\x80", "\xc2\xa0x", "\xe2\x96\x81"};
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::string expected;
  };
  // Whether a token is a control token is judged on each token by itself, not on the joined text:
  // token 5, "<>", vanishes, while tokens 3 and 4 together give the same two characters as text.
  // Trimming works on the joined text: ids 8, 9, 1, 8 lose the spaces at both ends and keep the
  // one before "hi".
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"word start becomes a space, trimmed at the start", {1, 2}, "hithere"},
      {"control tokens contribute nothing", {0, 1, 5, 2}, "hithere"},
      {"a lone < or > is text", {3, 4}, "<>"},
      {"ids at or past the end are skipped", {11, 1, 400}, "hi"},
      {"empty token", {6, 1}, "hi"},
      {"inner word starts stay spaces", {7}, "a  b"},
      {"ideographic space and no-break space are trimmed", {8, 9, 1, 8}, "x hi"},
      {"only spaces", {10, 10}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::detokenize(vocab, c.ids), c.expected) << c.name;
}

TEST(RecogniserVocabFile, EachLineGivesTheTextBeforeItsLastSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // A token's id is its line's position, so a line that gives an empty token must still count, or
  // the later ids would shift. A final newline ends the last line and opens no further one: "\n\n"
  // is two tokens, not three.
  const std::vector<Case> cases = {
      {"token and id", "a 0\nb 1\n", {"a", "b"}},
      {"no final newline", "a 0\nb 1", {"a", "b"}},
      {"text before the last space", "x y 7\n", {"x y"}},
      {"no space keeps the line", "plain\n", {"plain"}},
      {"carriage return before newline dropped", "plain\r\n<blk> 1\r\n", {"plain", "<blk>"}},
      {"empty lines are tokens", "\n\n", {"", ""}},
      {"empty file", "", {}},
      {"space first", " 5\n", {""}},
  };
  for (const auto& c : cases) {
    auto v = engine::parse_vocab(c.text);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, c.expected) << c.name;
  }
  // The byte ff occurs nowhere in UTF-8. One bad line fails the whole file, even though the line
  // before it is good.
  auto bad = engine::parse_vocab("ok 0\n\xff 1\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "vocab.txt is not valid UTF-8");
}

TEST(RecogniserStateDims, DynamicAndZeroDimensionsBecomeOneAndBatchIsAlwaysOne) {
  using D = std::array<int64_t, 3>;
  // The middle dimension is the batch. Here -1 stands for a dynamic size and becomes 1, while 2
  // and 640 are kept; in the next line the batch is a fixed 7 and still becomes 1.
  EXPECT_EQ(*engine::state_dims_from("s", {2, -1, 640}, ""), (D{2, 1, 640}));
  EXPECT_EQ(*engine::state_dims_from("s", {0, 7, 0}, ""), (D{1, 1, 1}));
  EXPECT_EQ(*engine::state_dims_from("s", {-1, -1, -1}, ""), (D{1, 1, 1}));
  // Two dimensions instead of three can't be a state. The third argument is the description of the
  // tensor and goes into the error as it is.
  auto bad = engine::state_dims_from("input_states_1", {2, 640}, "float32 tensor [2, 640]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "unexpected shape for input_states_1: float32 tensor [2, 640]");
}

// Writes the input of transcribe as a list of whole numbers; values this small are exact as
// floats.
std::vector<float> codes(std::initializer_list<int> c) { return std::vector<float>(c.begin(), c.end()); }

// Puts the space before each word but the first, so repeat("a", 3) is "a a a" and a count of 0
// gives an empty string.
std::string repeat(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

// The frame codes are explained in make_models.py.
TEST(RecogniserDecode, DecodesEveryRuleOfTheTokenAndDurationTransducer) {
  struct Case {
    const char* name;
    const char* set;
    std::vector<float> frames;
    std::string expected;
  };
  // Codes 3, 1, 3 show the durations at work: the first 3 emits "world" and moves two frames on,
  // so the 1 is never decoded and the last 3 emits the second "world". Code 4 never leaves its
  // frame by itself, so the limit of ten symbols moves it on; two such frames give twenty. With no
  // duration logits the same limit applies to each token, hence "lo" ten times.
  const std::vector<Case> cases = {
      {"silence is blank", "base", codes({0, 0, 0}), ""},
      {"two tokens join into a word", "base", codes({1, 2}), "hello"},
      {"a blank advances by one frame", "base", codes({1, 0, 2}), "hello"},
      {"duration 2 skips the next frame", "base", codes({3, 1, 3}), "world world"},
      {"at most ten symbols on one frame", "base", codes({4}), repeat("a", 10)},
      {"the count restarts on the next frame", "base", codes({4, 4}), repeat("a", 20)},
      {"duration 0 stays on the frame until a blank", "base", codes({5, 0}), "b"},
      {"the last token carries over to later frames", "base", codes({5, 5}), "b"},
      {"the first target is the blank token", "base", codes({6}), "first"},
      {"later targets are the last token", "base", codes({1, 6}), "hel"},
      {"ties take the last token and the last duration", "base", codes({7, 1, 3}), "tie2 world"},
      {"+NaN beats +inf, in tokens and durations", "base", codes({8, 1, 0}), "nan hel"},
      {"-NaN loses to every number", "base", codes({9, 1}), "inf hel"},
      {"states start at zero", "base", codes({10}), "zero"},
      {"states change only when a token is emitted", "base", codes({1, 0, 0, 0, 10}), "hel one"},
      {"states follow every token", "base", codes({1, 2, 10}), "hello two"},
      {"a blank with duration 2 skips", "base", codes({11, 1, 2}), "lo"},
      {"control tokens leave no text", "base", codes({1, 12, 2}), "hello"},
      {"< alone is text", "base", codes({13}), "<3"},
      {"word starts inside a token", "base", codes({14}), "a b"},
      {"the vocabulary keeps text before the last space", "base", codes({15}), "x y"},
      {"carriage returns are not part of tokens", "base", codes({16, 1}), "plain hel"},
      {"Unicode spaces are trimmed at both ends", "base", codes({18, 17}), "start end"},
      {"exactly V logits: every duration is 0", "no-durations", codes({1}), repeat("hel", 10)},
      {"exactly V logits: a blank advances one frame", "no-durations", codes({0, 5, 0}), "b"},
      {"exactly V logits: tokens stay on their frame", "no-durations", codes({0, 2}), "lolololololololololo"},
      {"the encoder's length bounds the frames", "short-length", codes({1, 2, 3}), "hel"},
      {"a negative length decodes nothing", "short-length", codes({1}), ""},
      {"a length past the frames is bounded by them", "long-length", codes({1, 2}), "hello"},
  };
  // One engine for each model set, shared by its cases. This saves loading and also checks that
  // nothing carries over between calls: "states start at zero" runs on an engine that has already
  // decoded other input.
  std::map<std::string, std::unique_ptr<engine::Engine>> engines;
  for (const auto& c : cases) {
    // Indexing adds a null pointer for a set seen for the first time, which the test below takes
    // as the sign to load it. The reference stays valid because later insertions don't move the
    // elements of a map.
    auto& e = engines[c.set];
    if (!e) {
      auto loaded = engine::Engine::load(set(c.set));
      ASSERT_TRUE(loaded) << c.set << ": " << loaded.error().full();
      e = std::move(*loaded);
    }
    auto text = e->transcribe(c.frames);
    ASSERT_TRUE(text) << c.name << ": " << text.error().full();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

// A thread for every core makes each run wait for whichever thread another program holds up;
// one core is left free, never the last one, and more than 8 threads gain nothing.
TEST(RecogniserThreads, TheEncoderLeavesOneCoreFreeAndTakesAtMostEight) {
  // The count is the number of cores less one, held between 1 and 8: 4 cores give 3, 9 give 8 and
  // 64 still give 8. The standard library reports 0 cores when it can't tell, and that must still
  // give one thread.
  const std::vector<std::pair<unsigned, int>> cases = {{0, 1}, {1, 1}, {2, 1}, {4, 3}, {8, 7}, {9, 8}, {64, 8}};
  for (auto [cores, threads] : cases) EXPECT_EQ(engine::encoder_threads_for(cores), threads) << cores << " cores";
}

// Benchmarks divide by these counts, so they are the frames within the encoder's length and
// the decoder runs the rules above make.
TEST(RecogniserDecode, TranscribeStatsCountTheFramesDecodedAndTheDecoderRuns) {
  struct Case {
    const char* name;
    const char* set;
    std::vector<float> frames;
    // Frames skipped by a duration still count as decoded, since they lie within the encoder's
    // length; steps counts the decoder runs.
    size_t decoded, steps;
  };
  // Codes 3, 1, 3 cover three frames in two runs, because the first token skips the middle frame.
  // Code 4 takes ten runs for its ten tokens: reaching the limit moves to the next frame without
  // an eleventh run for a blank.
  const std::vector<Case> cases = {
      {"one run per blank and per token", "base", codes({1, 0, 2}), 3, 3},
      {"a duration of 2 saves a run", "base", codes({3, 1, 3}), 3, 2},
      {"ten tokens and the move on", "base", codes({4}), 1, 10},
      {"frames past the encoder's length are not decoded", "short-length", codes({1, 2, 3}), 1, 1},
  };
  for (const auto& c : cases) {
    auto e = engine::Engine::load(set(c.set));
    ASSERT_TRUE(e) << c.set << ": " << e.error().full();
    // A fresh object for each case, so the counts can't include those of an earlier one.
    engine::TranscribeStats stats;
    auto text = (*e)->transcribe(c.frames, &stats);
    ASSERT_TRUE(text) << c.name << ": " << text.error().full();
    EXPECT_EQ(stats.frames, c.decoded) << c.name;
    EXPECT_EQ(stats.steps, c.steps) << c.name;
  }
}

TEST(RecogniserDecode, NoSamplesGiveEmptyTextWithoutRunningAModel) {
  // This preprocessor fails on anything but exactly three samples, zero included.
  auto e = engine::Engine::load(set("picky"));
  ASSERT_TRUE(e) << e.error().full();
  auto empty = (*e)->transcribe({});
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(*empty, "");
}

// The first call fails inside a model, as one sample is not the three this set wants. The second
// uses the same engine and must give the full text, so a failed run may leave nothing behind that
// changes the next.
TEST(RecogniserDecode, ARuntimeErrorLeavesTheEngineUsable) {
  auto e = engine::Engine::load(set("picky"));
  ASSERT_TRUE(e) << e.error().full();
  auto one = codes({1});
  EXPECT_FALSE((*e)->transcribe(one));
  auto three = codes({1, 2, 0});
  auto ok = (*e)->transcribe(three);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(*ok, "hello");
}

// Loading succeeds, and the mismatch shows once the decoder has run. A count equal to the
// vocabulary is allowed and means that there are no durations; 26 for 27 tokens is one short of
// that.
TEST(RecogniserDecode, TooFewLogitsForTheVocabularyIsAnError) {
  auto e = engine::Engine::load(set("short-logits"));
  ASSERT_TRUE(e) << e.error().full();
  auto one = codes({1});
  auto r = (*e)->transcribe(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "decoder returned 26 logits for 27 tokens");
}

TEST(RecogniserLoad, BrokenModelSetsFailWithTheirOwnTexts) {
  struct Case {
    const char* set;
    std::string expected;  // the whole chain, or its start when the runtime words the rest
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"bad-preprocessor", "couldn't load the audio preprocessor: ", true},
      {"no-blank", "vocabulary has no <blk> token", false},
      {"no-state-2", "decoder has no input input_states_2", false},
      {"flat-state-1", "unexpected shape for input_states_1: float32 tensor [2, 3]", false},
      {"missing-vocab", "couldn't read " + (set("missing-vocab") / "vocab.txt").string() + ": No such file or directory",
       false},
      {"bad-vocab", "vocab.txt is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto e = engine::Engine::load(set(c.set));
    ASSERT_FALSE(e) << c.set;
    if (c.prefix) {
      // A search from the end that may start no later than position 0 finds the text only at the
      // very start, so this is a test for a prefix.
      EXPECT_EQ(e.error().full().rfind(c.expected, 0), 0u) << c.set << ": " << e.error().full();
      // The prefix alone is not enough: something must follow it, or the reason for the failure
      // has been lost.
      EXPECT_GT(e.error().full().size(), c.expected.size()) << c.set << ": the runtime's cause is missing";
    } else {
      EXPECT_EQ(e.error().full(), c.expected) << c.set;
    }
  }
  // Kept out of the table because only the file's name is expected in the message, at no fixed
  // place.
  auto missing = engine::Engine::load(set("missing-encoder"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("encoder.onnx"), std::string::npos) << missing.error().full();
}

// A model file is read only when it is the regular file in its place: a link there (to the
// very file the set holds) or a FIFO is refused by name, and a set of real copies loads.
TEST(RecogniserLoad, AModelFileThatIsNoRegularFileIsRefused) {
  namespace fs = std::filesystem;
  const fs::path base = set("base");
  // The process id keeps test programs that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("mivona-engine-files-{}", ::getpid());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;  // puts encoder.onnx in the copy
    const char* expected;  // in the error; empty: the set loads
  };
  // The plain copy is the control: it shows that the copied set loads, so the two refusals come
  // from the kind of file and not from the copying. Nothing opens the FIFO for writing, so an
  // ordinary blocking open for reading would hang here instead of failing.
  const Case cases[] = {
      {"a copy", [&](const fs::path& to) { fs::copy_file(base / "encoder.onnx", to); }, ""},
      {"a link to the set's own file", [&](const fs::path& to) { fs::create_symlink(base / "encoder.onnx", to); },
       "Too many levels of symbolic links"},
      {"a FIFO", [](const fs::path& to) { ASSERT_EQ(::mkfifo(to.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case and anything left by an earlier run with the same process id;
    // copy_file fails when its target exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Everything but the encoder is copied, so the cases differ in that one file.
    for (const auto& entry : fs::directory_iterator(base))
      if (entry.path().filename() != "encoder.onnx") fs::copy_file(entry.path(), dir / entry.path().filename());
    c.place(dir / "encoder.onnx");
    auto e = engine::Engine::load(dir);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(e) << e.error().full();
    } else {
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().full().find("encoder.onnx"), std::string::npos) << e.error().full();
      EXPECT_NE(e.error().full().find(c.expected), std::string::npos) << e.error().full();
    }
  }
  fs::remove_all(dir);
}

}  // namespace
