// Speakers of a stored recording through the commands: the engine page's clustering, the
// main window's naming and separating, and the speakers the recording list shows.
#include <gtest/gtest.h>

#include "core/recordings.hpp"
#include "recording_commands_fixture.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using stores_test::read_file;
using stores_test::write_file;

constexpr const char* kId = "1700000000000";
constexpr const char* kMethod = "average-linkage cosine>=0.5 new>=1.5s fold<10s";

struct Meeting : stores_test::RecordingCommands {
  Meeting() : RecordingCommands(kId) {
    write_file(dir() / "recording.json", R"({"id":"1700000000000","kind":"meeting","startedAt":1700000000000})");
  }

  // Four fingerprinted utterances on "others", one unfingerprinted, one on "you"; the call
  // app showed Ben speaking over the one at 2000.
  void transcribed() {
    std::string lines;
    for (uint64_t start : {2000, 5000, 7000, 9000})
      lines += fmt::format(R"({{"id":"others-{0}","speaker":"others","startMs":{0},"endMs":{1},"text":"t",)"
                           R"("fingerprint":{{"model":"wespeaker","vector":[1]}}}})" "\n",
                           start, start + 1000);
    lines += R"({"id":"others-11000","speaker":"others","startMs":11000,"endMs":12000,"text":"t"})" "\n";
    lines += R"({"id":"you-5000","speaker":"you","startMs":5000,"endMs":6000,"text":"t",)"
             R"("fingerprint":{"model":"wespeaker","vector":[1]}})" "\n";
    write_file(dir() / "transcript.jsonl", lines);
    write_file(dir() / "hints.json", R"([{"startMs":1900,"endMs":3100,"speaking":["Ben"],"source":"Zoom"}])");
  }

  void ok(const std::string& name, const std::string& window, Json args) {
    auto answer = call(name, window, std::move(args));
    ASSERT_EQ(answer.index(), 0u) << name << ": " << std::get<2>(answer);
  }
  // The listed record's speakers as the main window gets them.
  Json shown() {
    auto answer = call("get_recordings", "main", Json::object());
    const Json& list = std::get<Json>(answer);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() || !list[0].contains("speakers") ? Json::array() : list[0]["speakers"];
  }
};

Json speaker(uint32_t id, Json name, const char* by, Json voices) {
  return {{"id", id}, {"name", std::move(name)}, {"by", by}, {"voices", std::move(voices)}};
}
Json voice(uint32_t id, Json hint, std::vector<std::string> utterances) {
  return {{"id", id}, {"hint", std::move(hint)}, {"utterances", std::move(utterances)}};
}

// The worked example: a clustering of the others' track, then two namings that merge two
// speakers by name, then a separation that splits them again.
TEST(RecordingSpeakers, ClusteringNamingAndSeparatingShowInTheRecordingList) {
  Meeting m;
  m.transcribed();
  EXPECT_EQ(m.shown(), Json::array());

  m.ok("recording_voices", "engine",
       {{"id", kId}, {"speaker", "others"}, {"method", kMethod},
        // Starts are made whole as the utterances' own are, and a repeated start keeps its
        // last label; the unfingerprinted and the other track's utterances are left out.
        {"labels", Json::array({Json::array({5000, 1}), Json::array({2000, 2}), Json::array({7000.7, 9}),
                                Json::array({7000.2, 3}), Json::array({9000, 1}), Json::array({11000, 1})})}});
  EXPECT_EQ(m.shown(), Json::array({
                           speaker(1, "Ben", "hint", Json::array({voice(1, "Ben", {"others-2000"})})),
                           speaker(2, nullptr, "clustering", Json::array({voice(2, nullptr, {"others-5000", "others-9000"})})),
                           speaker(3, nullptr, "clustering", Json::array({voice(3, nullptr, {"others-7000"})})),
                       }));
  auto entries = debug::events(m.app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "speaker");
  EXPECT_EQ(entries[0].label, fmt::format("Told 3 voices apart on others ({})", kMethod));
  EXPECT_EQ(entries[0].detail, "voice 1: 1 utterances, shown as Ben\nvoice 2: 2 utterances\nvoice 3: 1 utterances");

  m.ok("name_speaker", "main", {{"id", kId}, {"speaker", 3}, {"name", " ana "}});
  m.ok("name_speaker", "main", {{"id", kId}, {"speaker", 2}, {"name", "ANA"}});
  EXPECT_EQ(m.shown(), Json::array({
                           speaker(1, "Ben", "hint", Json::array({voice(1, "Ben", {"others-2000"})})),
                           speaker(2, "ANA", "user",
                                   Json::array({voice(2, nullptr, {"others-5000", "others-9000"}),
                                                voice(3, nullptr, {"others-7000"})})),
                       }));
  m.ok("separate_speaker", "main", {{"id", kId}, {"speaker", 2}});
  EXPECT_EQ(m.shown(), Json::array({
                           speaker(1, "Ben", "hint", Json::array({voice(1, "Ben", {"others-2000"})})),
                           speaker(2, "ANA", "user", Json::array({voice(2, nullptr, {"others-5000", "others-9000"})})),
                           speaker(3, nullptr, "clustering", Json::array({voice(3, nullptr, {"others-7000"})})),
                       }));
  EXPECT_EQ(m.app.events_named("recordings-changed").size(), 4u);

  // The name is stored as typed; the list shows it trimmed.
  const std::string log = read_file(m.dir() / "events.jsonl");
  EXPECT_NE(log.find(R"("name":" ana ")"), std::string::npos) << log;
  EXPECT_EQ(debug::events(m.app)[1].label, "You named speaker 3");
  EXPECT_EQ(debug::events(m.app)[1].detail, " ana ");
  // The file of the record never holds the folded list.
  EXPECT_EQ(read_file(m.dir() / "recording.json"), R"({"id":"1700000000000","kind":"meeting","startedAt":1700000000000})");
}

// Clustering the track again (after transcribing it again) renumbers the voices; the name
// follows the utterances, not the number.
TEST(RecordingSpeakers, ANameStaysWithItsUtterancesWhenTheTrackIsClusteredAgain) {
  Meeting m;
  m.transcribed();
  auto labels = [](std::vector<std::pair<uint64_t, uint32_t>> pairs) {
    Json j = Json::array();
    for (auto [start, label] : pairs) j.push_back(Json::array({start, label}));
    return j;
  };
  m.ok("recording_voices", "engine",
       {{"id", kId}, {"speaker", "others"}, {"method", kMethod}, {"labels", labels({{2000, 1}, {5000, 2}, {7000, 2}, {9000, 2}})}});
  m.ok("name_speaker", "main", {{"id", kId}, {"speaker", 2}, {"name", "Ana"}});
  m.ok("recording_voices", "engine",
       {{"id", kId}, {"speaker", "others"}, {"method", kMethod}, {"labels", labels({{2000, 1}, {5000, 1}, {7000, 2}, {9000, 2}})}});
  EXPECT_EQ(m.shown(), Json::array({
                           speaker(1, "Ben", "hint", Json::array({voice(1, "Ben", {"others-2000", "others-5000"})})),
                           speaker(2, "Ana", "user", Json::array({voice(2, nullptr, {"others-7000", "others-9000"})})),
                       }));
}

TEST(RecordingSpeakers, EditsThatFindNoSpeakerFailAndAppendNothing) {
  Meeting m;
  m.transcribed();
  struct Case {
    const char* command;
    std::string id;
    uint32_t speaker;
    std::string error;
  };
  const Case cases[] = {
      {"name_speaker", kId, 1, "there's no speaker 1"},  // no log yet
      {"separate_speaker", kId, 1, "there's no speaker 1"},
      {"name_speaker", "1700000000001", 1, "there's no speaker 1"},  // no such recording
      {"separate_speaker", "1700000000001", 1, "there's no speaker 1"},
  };
  for (const auto& c : cases) {
    auto answer = m.call(c.command, "main", {{"id", c.id}, {"speaker", c.speaker}, {"name", "x"}});
    ASSERT_EQ(answer.index(), 2u) << c.command;
    EXPECT_EQ(std::get<2>(answer), c.error) << c.command;
  }
  EXPECT_FALSE(fs::exists(m.dir() / "events.jsonl"));
  EXPECT_FALSE(fs::exists(m.dir().parent_path() / "1700000000001"));

  m.ok("recording_voices", "engine",
       {{"id", kId}, {"speaker", "others"}, {"method", kMethod}, {"labels", Json::array({Json::array({2000, 1})})}});
  const std::string log = read_file(m.dir() / "events.jsonl");
  auto answer = m.call("name_speaker", "main", {{"id", kId}, {"speaker", 2}, {"name", "x"}});
  ASSERT_EQ(answer.index(), 2u);
  EXPECT_EQ(std::get<2>(answer), "there's no speaker 2");
  EXPECT_EQ(read_file(m.dir() / "events.jsonl"), log);
  EXPECT_EQ(m.app.events_named("recordings-changed").size(), 1u);

  // Labels that aren't [start, label] pairs are refused before anything is written.
  for (const Json& bad : {Json::array({Json::array({1})}), Json::array({Json::array({"1", 1})}),
                          Json::array({Json::array({1, -1})}), Json("x")}) {
    auto refused = m.call("recording_voices", "engine", {{"id", kId}, {"speaker", "others"}, {"method", kMethod}, {"labels", bad}});
    ASSERT_EQ(refused.index(), 2u) << bad.dump();
    EXPECT_EQ(std::get<2>(refused).rfind("invalid args `labels` for command `recording_voices`", 0), 0u) << std::get<2>(refused);
  }
  EXPECT_EQ(read_file(m.dir() / "events.jsonl"), log);
}

// A record of the older layout gets its log on the first listing, once, and shows its
// speakers; its "recording.json" is left as it is.
TEST(RecordingSpeakers, TheListUpgradesAnOlderRecordOnceAndShowsItsSpeakers) {
  Meeting m;
  const std::string old = R"({"id":"1700000000000","kind":"meeting","startedAt":1700000000000,)"
                          R"("groups":[{"id":"g1","track":"others","model":"m","method":"k","utterances":["others-1"]}],)"
                          R"("speakers":[{"name":"Ana","groups":["g1"]}]})";
  write_file(m.dir() / "recording.json", old);
  const Json want = Json::array({speaker(1, "Ana", "user", Json::array({voice(1, nullptr, {"others-1"})}))});
  EXPECT_EQ(m.shown(), want);
  const std::string log = read_file(m.dir() / "events.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(m.shown(), want);
  EXPECT_EQ(read_file(m.dir() / "events.jsonl"), log);
  EXPECT_EQ(read_file(m.dir() / "recording.json"), old);
}

}  // namespace
