/*
 * Checks the speaker log, a file of JSON lines to which clusterings, names and separations are
 * appended, and the speaker list worked out from it. Nothing in the log is rewritten: an edit
 * loads the events, folds them into speakers, finds the one meant and appends one more event.
 * Events refer to utterance ids and not to speaker numbers, since numbers are given anew by each
 * fold and can change when a track is clustered again. Older records are turned into such a log
 * once, by the upgrade.
 */
#include "core/speakers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "stores_support.hpp"

namespace {

using namespace speakers;
using mivona::Json;
using stores_test::read_file;
using stores_test::TempDir;
using stores_test::write_file;

// A speaker written compactly for comparison: "2 ANA user [2:others-5000,others-9000]".
std::string shown(const Speaker& s) {
  // A speaker without a name is shown as "-", and voices are separated by spaces, their utterances
  // by commas.
  std::string out = std::to_string(s.id) + " " + s.name.value_or("-") + " " + std::string(name(s.by)) + " [";
  for (size_t i = 0; i < s.voices.size(); ++i) {
    if (i) out += " ";
    out += std::to_string(s.voices[i].id) + ":";
    for (size_t k = 0; k < s.voices[i].utterances.size(); ++k) {
      if (k) out += ",";
      out += s.voices[i].utterances[k];
    }
  }
  return out + "]";
}

std::vector<std::string> shown(const std::vector<Speaker>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(shown(s));
  return out;
}

// Time, model and method are fixed because the folding tests depend only on the track, the voices
// and the order of events.
Clustered clustered(std::string track, std::vector<Cluster> voices) {
  return Clustered{1, std::move(track), "m", "x", std::move(voices)};
}

TEST(SpeakerLog, LinesReadAsTheirEventsOrAreSkipped) {
  struct Case {
    std::string line;
    bool reads;
  };
  // Unknown extra keys are ignored and a voice may be an empty object, but a missing required key,
  // an unknown type, a repeated key (also inside a voice) or text after the object rejects the
  // line. The time must be a whole number of zero or more, so both -5 and 1.5 fail.
  const std::vector<Case> cases = {
      {R"({"type":"named","at":1712000004000,"utterances":["others-12840","others-15210"],"name":"Ana"})", true},
      {R"({"type":"separated","at":3,"utterances":[]})", true},
      {R"({"type":"clustered","at":0,"track":"others","model":"m","method":"x","voices":[{}]})", true},
      {R"({"type":"clustered","at":0,"track":"others","model":"m","method":"x","voices":[{"utterances":["a-1"],"hint":null,"other":1}],"extra":2})", true},
      {R"({"type":"moved","at":1,"utterances":[]})", false},
      {R"({"at":1,"utterances":[]})", false},
      {R"({"type":"named","at":1,"utterances":[]})", false},
      {R"({"type":"named","at":-5,"utterances":[],"name":"A"})", false},
      {R"({"type":"named","at":1.5,"utterances":[],"name":"A"})", false},
      {R"({"type":"named","at":1,"at":2,"utterances":[],"name":"A"})", false},
      {R"({"type":"clustered","at":0,"track":"o","model":"m","method":"x","voices":[{"hint":"A","hint":"B"}]})", false},
      {R"({"type":"clustered","at":0,"track":"o","model":"m","voices":[]})", false},
      {R"({"type":"separated","at":1,"utterances":[]} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event(c.line).ok(), c.reads) << c.line;
}

TEST(SpeakerLog, EventsAreWrittenInDeclaredKeyOrderWithoutAbsentHints) {
  EXPECT_EQ(to_json(Event{Named{1712000004000, {"others-12840", "others-15210"}, "Ana"}}).dump(),
            R"({"type":"named","at":1712000004000,"utterances":["others-12840","others-15210"],"name":"Ana"})");
  // A voice without a hint has no hint key at all, while its utterances are written even when
  // empty.
  EXPECT_EQ(to_json(Event{Clustered{5, "others", "m", "x", {{{"others-100"}, std::nullopt}, {{}, "Ben"}}}}).dump(),
            R"({"type":"clustered","at":5,"track":"others","model":"m","method":"x",)"
            R"("voices":[{"utterances":["others-100"]},{"utterances":[],"hint":"Ben"}]})");
  EXPECT_EQ(to_json(Event{Separated{7, {"a-1"}}}).dump(), R"({"type":"separated","at":7,"utterances":["a-1"]})");
}

TEST(SpeakerLog, ADamagedLineInTheMiddleLeavesTheOthersAndCrLfReads) {
  TempDir dir;
  // Four lines: one ending in CR LF, one cut off in the middle, an empty one, and a last one
  // without a newline. The first and the last must survive, so two events load.
  write_file(dir.path() / "events.jsonl",
             "{\"type\":\"separated\",\"at\":1,\"utterances\":[\"a-1\"]}\r\n"
             "{\"type\":\"separa\n"
             "\n"
             "{\"type\":\"separated\",\"at\":3,\"utterances\":[\"a-3\"]}");
  auto events = load(dir.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Separated>(events[0]).at, 1u);
  EXPECT_EQ(std::get<Separated>(events[1]).at, 3u);
}

TEST(SpeakerLog, AMissingOrNonUtf8LogLoadsEmpty) {
  TempDir dir;
  EXPECT_TRUE(load(dir.path()).empty());
  // The byte 0xff can't occur in UTF-8. Unlike a damaged line, which is skipped alone, it makes
  // the whole log load as empty.
  write_file(dir.path() / "events.jsonl", "{\"type\":\"separated\",\"at\":1,\"utterances\":[\"\xff\"]}\n");
  EXPECT_TRUE(load(dir.path()).empty());
}

TEST(SpeakerLog, AppendCreatesAPrivateLogAddsLinesAndNeverMakesTheDirectory) {
  TempDir dir;
  // Appending no events still creates the file, and an existing log, even an empty one, stops a
  // later upgrade.
  ASSERT_TRUE(append(dir.path(), {}).ok());
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), "");
  // No permission bit for group or others may be set.
  EXPECT_EQ(stores_test::mode_of(dir.path() / "events.jsonl") & 0077, 0u);
  // The name keeps its spaces in the log; trimming happens when the log is folded into speakers.
  ASSERT_TRUE(append(dir.path(), {Separated{1, {"a-1"}}, Named{2, {"a-1"}, " x "}}).ok());
  ASSERT_TRUE(append(dir.path(), {Separated{3, {}}}).ok());
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"),
            "{\"type\":\"separated\",\"at\":1,\"utterances\":[\"a-1\"]}\n"
            "{\"type\":\"named\",\"at\":2,\"utterances\":[\"a-1\"],\"name\":\" x \"}\n"
            "{\"type\":\"separated\",\"at\":3,\"utterances\":[]}\n");
  EXPECT_EQ(load(dir.path()).size(), 3u);

  // A missing directory is an error and stays missing, so a late append can't bring back a folder
  // that was deleted.
  auto gone = append(dir.path() / "gone", {Separated{1, {}}});
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
}

TEST(SpeakerLogUpgrade, OldGroupsBecomeOneClusteringPerTrackThenNamesInGroupOrder) {
  TempDir dir;
  // Groups g1 and g3 share a track and become two voices of one clustering, which takes model and
  // method from g1, the first of them. Ana lists g3 before g1, yet her names are written in the
  // order of the groups. The speaker without a name and the one whose group doesn't exist add
  // nothing.
  const Json record = Json::parse(R"({
    "groups": [
      {"id":"g1","track":"others","model":"m1","method":"k1","utterances":["others-1"]},
      {"id":"g2","track":"you","model":"m2","method":"k2","utterances":["you-2"],"hint":"Me"},
      {"id":"g3","track":"others","model":"m3","method":"k3","utterances":["others-3"],"hint":null}
    ],
    "speakers": [{"name":"Ana","groups":["g3","g1"]}, {"groups":["g2"]}, {"name":"Zed","groups":["nope"]}]
  })");
  ASSERT_TRUE(upgrade(dir.path(), record).ok());
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"),
            "{\"type\":\"clustered\",\"at\":0,\"track\":\"others\",\"model\":\"m1\",\"method\":\"k1\","
            "\"voices\":[{\"utterances\":[\"others-1\"]},{\"utterances\":[\"others-3\"]}]}\n"
            "{\"type\":\"clustered\",\"at\":0,\"track\":\"you\",\"model\":\"m2\",\"method\":\"k2\","
            "\"voices\":[{\"utterances\":[\"you-2\"],\"hint\":\"Me\"}]}\n"
            "{\"type\":\"named\",\"at\":0,\"utterances\":[\"others-1\"],\"name\":\"Ana\"}\n"
            "{\"type\":\"named\",\"at\":0,\"utterances\":[\"others-3\"],\"name\":\"Ana\"}\n");

  // Once there is a log, a second upgrade writes nothing.
  ASSERT_TRUE(upgrade(dir.path(), record).ok());
  // Two clusterings and two names from the first upgrade; a second pass that wrote would give
  // eight.
  EXPECT_EQ(load(dir.path()).size(), 4u);
}

TEST(SpeakerLogUpgrade, WritesNothingWithoutUsableGroupsOrWithALogAlready) {
  // A group without utterances or without its required fields isn't usable, and groups that aren't
  // a list count as none. No file is created then, so an upgrade with a better record remains
  // possible.
  const std::vector<std::string> records = {
      R"({})",
      R"({"groups":[{"id":"g1","track":"others","model":"m","method":"k","utterances":[]},{"id":"g2"}]})",
      R"({"groups":"no"})",
  };
  for (const auto& r : records) {
    TempDir dir;
    ASSERT_TRUE(upgrade(dir.path(), Json::parse(r)).ok()) << r;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "events.jsonl")) << r;
  }
  TempDir dir;
  // Even an empty log counts as a log: its presence decides, not its content.
  write_file(dir.path() / "events.jsonl", "");
  ASSERT_TRUE(upgrade(dir.path(), Json::parse(R"({"groups":[{"id":"g1","track":"others","model":"m","method":"k","utterances":["others-1"]}]})")).ok());
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), "");
}

TEST(SpeakerList, StartOfAnUtteranceId) {
  constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
  // The start is the number after the last hyphen, or the whole id if there is none: "others--1"
  // gives 1. A leading plus is accepted. No digits, trailing letters or a number too large for 64
  // bits give the largest value, which sorts such utterances last.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"others-12840", 12840}, {"others-", none}, {"others-12x", none}, {"12", 12}, {"a-b-+7", 7},
      {"others-99999999999999999999999", none}, {"others--1", 1},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(started(id), want) << id;
}

TEST(SpeakerList, FindTakesTheSpeakerHoldingMostThenTheEarlierOne) {
  // Each speaker holds two utterances, so the queries below can favour either one or split evenly.
  // The result is a position in the list, not a speaker id: the second speaker has id 3 and is
  // found at 1.
  std::vector<Speaker> list = {Speaker::of(Voice{1, {}, {"a-1", "a-2"}}), Speaker::of(Voice{3, {}, {"a-3", "a-4"}})};
  EXPECT_EQ(find(list, {"a-1", "a-2", "a-3"}), 0u);
  EXPECT_EQ(find(list, {"a-3", "a-4", "a-1"}), 1u);
  // One utterance each is a tie, and the earlier speaker in the list wins, although the query
  // names the other's utterance first.
  EXPECT_EQ(find(list, {"a-3", "a-1"}), 0u);
  EXPECT_EQ(find(list, {"b-1"}), std::nullopt);
  EXPECT_EQ(find(list, {}), std::nullopt);
  EXPECT_EQ(find({}, {"a-1"}), std::nullopt);
}

TEST(SpeakerList, FoldsLogs) {
  // Voices are numbered by their earliest start and not by their place in the cluster list: B
  // starts at 2000 and is voice 1, A at 5000 is voice 2, C at 7000 is voice 3.
  const Cluster A{{"others-5000", "others-9000"}, std::nullopt};
  const Cluster B{{"others-2000"}, "Ben"};
  const Cluster C{{"others-7000"}, std::nullopt};
  struct Case {
    std::string what;
    std::vector<Event> log;
    std::vector<std::string> want;
  };
  // In the worked example voice 3 is named "ana" after trimming; naming voice 2 "ANA" then matches
  // it ignoring case, so both become speaker 2 under the newer spelling. The separation leaves the
  // name with voice 2, and voice 3 falls back to its hint, here none. When a track is clustered
  // again, an old name goes to one speaker, the one holding most of its utterances: 5000 and 9000
  // now lie in different voices, a tie, so the earlier voice gets "Ana". Ids such as "others-x"
  // have no start and therefore tie with each other.
  const std::vector<Case> cases = {
      {"the worked example: names merge ignoring case, a separation splits them again",
       {clustered("others", {A, B, C}), Named{0, {"others-7000"}, " ana "}, Named{0, {"others-5000", "others-9000"}, "ANA"},
        Separated{0, {"others-5000", "others-7000", "others-9000"}}},
       {"1 Ben hint [1:others-2000]", "2 ANA user [2:others-5000,others-9000]", "3 - clustering [3:others-7000]"}},
      {"no clustering: no speakers, whatever else the log holds",
       {Named{0, {"others-1"}, "Ana"}, Separated{0, {"others-1"}}},
       {}},
      {"the later clustering of a track wins; earlier names follow their utterances",
       {clustered("others", {A, B}), Named{0, {"others-5000", "others-9000"}, "Ana"},
        clustered("others", {{{"others-2000", "others-9000"}, {}}, {{"others-5000"}, {}}})},
       {"1 Ana user [1:others-2000,others-9000]", "2 - clustering [2:others-5000]"}},
      {"two tracks are numbered together by earliest start",
       {clustered("you", {{{"you-3000"}, {}}}), clustered("others", {{{"others-1000"}, {}}, {{"others-5000"}, {}}})},
       {"1 - clustering [1:others-1000]", "2 - clustering [2:you-3000]", "3 - clustering [3:others-5000]"}},
      {"equal starts across tracks: the track's name in byte order, whatever the log order",
       {clustered("you", {{{"you-1000"}, {}}}), clustered("others", {{{"others-1000"}, {}}})},
       {"1 - clustering [1:others-1000]", "2 - clustering [2:you-1000]"}},
      {"equal starts in one track keep their event's order; an empty cluster takes no number",
       {clustered("others", {{{"others-x"}, {}}, {{}, "Nobody"}, {{"others-y"}, {}}})},
       {"1 - clustering [1:others-x]", "2 - clustering [2:others-y]"}},
      {"a name of only spaces clears the name, by user, and merges nothing",
       {clustered("others", {{{"others-1"}, "Ana"}, {{"others-2"}, std::nullopt}}), Named{0, {"others-2"}, "Ana"},
        Named{0, {"others-1", "others-2"}, " \t "}},
       {"1 - user [1:others-1 2:others-2]"}},
      {"only A-Z fold: Ána and ana stay apart",
       {clustered("others", {{{"others-1"}, "ana"}, {{"others-2"}, std::nullopt}}), Named{0, {"others-2"}, "Ána"}},
       {"1 ana hint [1:others-1]", "2 Ána user [2:others-2]"}},
      {"a speaker of voices 4 and 2 has id 2 and lists voice 2 first",
       {clustered("others", {{{"others-1"}, {}}, {{"others-2"}, "Kim"}, {{"others-3"}, {}}, {{"others-4"}, {}}}),
        Named{0, {"others-4"}, "kim"}},
       {"1 - clustering [1:others-1]", "2 kim user [2:others-2 4:others-4]", "3 - clustering [3:others-3]"}},
      {"separating voices 2, 3, 5 keeps voice 2 with its name; 3 and 5 go back to their hints",
       {clustered("others", {{{"others-1"}, {}}, {{"others-2"}, {}}, {{"others-3"}, "Ann"}, {{"others-4"}, {}},
                             {{"others-5"}, {}}}),
        Named{0, {"others-2"}, "Eve"}, Named{0, {"others-3"}, "Eve"}, Named{0, {"others-5"}, "Eve"},
        Separated{0, {"others-2", "others-3", "others-5"}}},
       {"1 - clustering [1:others-1]", "2 Eve user [2:others-2]", "3 Ann hint [3:others-3]",
        "4 - clustering [4:others-4]", "5 - clustering [5:others-5]"}},
      {"separating a speaker of one voice changes nothing; unknown utterances do nothing",
       {clustered("others", {{{"others-1"}, "Ann"}}), Separated{0, {"others-1"}}, Named{0, {"others-9"}, "Zed"}},
       {"1 Ann hint [1:others-1]"}},
  };
  // The function has the name of its namespace, so with the using directive above a bare
  // "speakers" would be ambiguous.
  for (const auto& c : cases) EXPECT_EQ(shown(speakers::speakers(c.log)), c.want) << c.what;
}

TEST(SpeakerList, SpeakersAreWrittenWithNullsForAbsentNames) {
  // A speaker made from one voice takes its id. Name and origin are set by hand below, as writing
  // only puts down the fields and doesn't work out a merge.
  Speaker s = Speaker::of(Voice{2, std::nullopt, {"others-5000"}});
  s.voices.push_back(Voice{3, "Ana", {"others-7000"}});
  s.name = "Ana";
  s.by = By::user;
  EXPECT_EQ(to_json(s).dump(),
            R"({"id":2,"name":"Ana","by":"user","voices":[{"id":2,"hint":null,"utterances":["others-5000"]},)"
            R"({"id":3,"hint":"Ana","utterances":["others-7000"]}]})");
  // In the speaker list an absent name or hint is written as null, unlike in the log, where an
  // absent hint is left out.
  EXPECT_EQ(to_json(Speaker::of(Voice{1, {}, {}})).dump(),
            R"({"id":1,"name":null,"by":"clustering","voices":[{"id":1,"hint":null,"utterances":[]}]})");
}

TEST(SpeakerClustering, GroupsLabelledFingerprintedUtterancesOfTheTrack) {
  // Three utterances must drop out: you-0 is on the other track, others-3000 has a label but no
  // fingerprint, and others-9000 has a fingerprint but no label.
  const std::vector<Heard> transcript = {
      {"you-0", "you", 0, 900, "fp"},           {"others-1000", "others", 1000, 2000, "fp"},
      {"others-3000", "others", 3000, 4000, std::nullopt}, {"others-5000", "others", 5000, 6000, "fp"},
      {"others-7000", "others", 7000, 8000, "fp"},        {"others-9000", "others", 9000, 9500, "fp"},
  };
  // Labels are keyed by start time. Their numbers only say what belongs together: label 7 becomes
  // the first voice because it is heard at 1000, before label 2 at 5000.
  const std::map<uint64_t, uint32_t> labels = {{0, 1}, {1000, 7}, {3000, 7}, {5000, 2}, {7000, 7}};
  auto none = [](uint64_t, uint64_t) { return std::optional<std::string>(); };
  Clustered e = clustering(transcript, none, 42, "others", "average-linkage", labels);
  EXPECT_EQ(to_json(Event{e}).dump(),
            R"({"type":"clustered","at":42,"track":"others","model":"fp","method":"average-linkage",)"
            R"("voices":[{"utterances":["others-1000","others-7000"]},{"utterances":["others-5000"]}]})");

  // The model name comes from the fingerprints of the grouped utterances, so with no labels there
  // is nothing to take it from and it stays empty.
  Clustered empty = clustering(transcript, none, 1, "others", "m", {});
  EXPECT_TRUE(empty.voices.empty());
  EXPECT_EQ(empty.model, "");
}

TEST(SpeakerClustering, AVoicesHintIsItsMostHintedNameAndTiesGoToTheFirstReached) {
  struct Case {
    std::string what;
    std::vector<std::string> hints;  // one per utterance, "" for none
    std::optional<std::string> want;
  };
  // A tie is settled by who got to the winning count first, not by who was heard first. With Ana,
  // Ben, Ben, Ana both end at two, but Ben has two after the third utterance and Ana only after
  // the fourth.
  const std::vector<Case> cases = {
      {"most hinted", {"Ben", "Ana", "Ana"}, "Ana"},
      {"a tie goes to the name that reached the count first", {"Ben", "Ana"}, "Ben"},
      {"a tie reached later by the other name", {"Ana", "Ben", "Ben", "Ana"}, "Ben"},
      {"unhinted utterances count for nobody", {"", "Zoe", ""}, "Zoe"},
      {"no hints", {"", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Heard> transcript;
    std::map<uint64_t, uint32_t> labels;
    for (size_t i = 0; i < c.hints.size(); ++i) {
      // The start time equals the index, so the lookup below can use it to find the hint meant for
      // each utterance.
      transcript.push_back({"others-" + std::to_string(i), "others", i, i + 1, "fp"});
      // One shared label puts all the utterances into a single voice, whose hint is then the one
      // under test.
      labels[i] = 7;
    }
    auto hinted = [&](uint64_t start, uint64_t) {
      const auto& h = c.hints[start];
      return h.empty() ? std::optional<std::string>() : std::optional<std::string>(h);
    };
    Clustered e = clustering(transcript, hinted, 0, "others", "m", labels);
    ASSERT_EQ(e.voices.size(), 1u) << c.what;
    EXPECT_EQ(e.voices[0].hint, c.want) << c.what;
  }
}

TEST(SpeakerClustering, ToldDescribesEachVoice) {
  // The description counts voices from 1 in the order of the event, and mentions a name only where
  // there is a hint. The method text goes into the label as it is.
  Told t = told(Clustered{0, "others", "m", "average-linkage cosine>=0.5 new>=1.5s fold<10s",
                          {{{"a-1", "a-2"}, std::nullopt}, {{"a-3"}, "Ana"}}});
  EXPECT_EQ(t.label, "Told 2 voices apart on others (average-linkage cosine>=0.5 new>=1.5s fold<10s)");
  EXPECT_EQ(t.detail, "voice 1: 2 utterances\nvoice 2: 1 utterances, shown as Ana");
  // A clustering without voices has no lines to show, so the detail is empty and doesn't end up as
  // a stray newline.
  EXPECT_EQ(told(Clustered{}).detail, "");
}

TEST(SpeakerEdit, NamingAndSeparatingAppendOneEventForTheSpeakersUtterances) {
  TempDir dir;
  ASSERT_TRUE(append(dir.path(), {clustered("others", {{{"others-5000", "others-9000"}, {}}, {{"others-2000"}, "Ben"},
                                                       {{"others-7000"}, {}}})})
                  .ok());
  // Speaker 2 is the cluster heard first at 5000 ms; the name is stored as typed.
  ASSERT_TRUE(edit(dir.path(), 2, naming(11, "  ana ")).ok());
  // "Ana" matches the stored "  ana " once that is trimmed and case is ignored, so speaker 3
  // merges into speaker 2. The newer spelling is the one shown.
  ASSERT_TRUE(edit(dir.path(), 3, naming(12, "Ana")).ok());
  EXPECT_EQ(shown(speakers::speakers(load(dir.path()))),
            (std::vector<std::string>{"1 Ben hint [1:others-2000]", "2 Ana user [2:others-5000,others-9000 3:others-7000]"}));
  // After the merge, id 2 covers voices 2 and 3, so the event lists the utterances of both.
  ASSERT_TRUE(edit(dir.path(), 2, separating(13)).ok());
  auto events = load(dir.path());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<Named>(events[1]).name, "  ana ");
  // The ids come voice by voice and not by time: 9000 of voice 2 stands before 7000 of voice 3.
  EXPECT_EQ(std::get<Separated>(events[3]).utterances, (Ids{"others-5000", "others-9000", "others-7000"}));
  EXPECT_EQ(shown(speakers::speakers(events)),
            (std::vector<std::string>{"1 Ben hint [1:others-2000]", "2 Ana user [2:others-5000,others-9000]",
                                      "3 - clustering [3:others-7000]"}));

  auto missing = edit(dir.path(), 9, naming(14, "Zed"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "there's no speaker 9");
  // The count is still the clustering, two names and one separation: an edit of an unknown speaker
  // appends nothing.
  EXPECT_EQ(load(dir.path()).size(), 4u);

  TempDir empty;
  // A directory that doesn't exist loads as an empty log, so the edit fails on the unknown speaker
  // before it tries to write.
  EXPECT_EQ(edit(empty.path() / "gone", 1, separating(1)).error().full(), "there's no speaker 1");
}

TEST(SpeakerEdit, NamesStayWithTheirWordsWhenTheTrackIsClusteredAgain) {
  TempDir dir;
  ASSERT_TRUE(append(dir.path(), {clustered("others", {{{"others-1000", "others-4000"}, {}}, {{"others-2000"}, {}}})}).ok());
  // Speaker 2 is the voice with others-2000 alone, so that is the only id the name event holds.
  ASSERT_TRUE(edit(dir.path(), 2, naming(1, "Ana")).ok());
  // Transcribed again: the same words now start a little later and fall into other voices.
  ASSERT_TRUE(append(dir.path(), {clustered("others", {{{"others-500"}, {}}, {{"others-1000", "others-2000"}, {}},
                                                       {{"others-4000"}, {}}})})
                  .ok());
  // The name follows others-2000 into its new voice and so also covers others-1000, which belonged
  // to the unnamed speaker before. Had the event stored the number 2 instead, the result would
  // depend on how the new voices happen to be numbered.
  EXPECT_EQ(shown(speakers::speakers(load(dir.path()))),
            (std::vector<std::string>{"1 - clustering [1:others-500]", "2 Ana user [2:others-1000,others-2000]",
                                      "3 - clustering [3:others-4000]"}));
}

}  // namespace
