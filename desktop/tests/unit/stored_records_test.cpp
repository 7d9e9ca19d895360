// Records the stores can't read, driven through the commands a window calls: a recording
// whose details file is damaged stays listed and on disk, a transcript line that isn't text
// hides only itself, and whatever a value holds, each log line quoting it stays one bounded
// line.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/log.hpp"
#include "core/settings.hpp"
#include "recording_commands_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using stores_test::read_file;
using stores_test::write_file;

constexpr const char* kGood = "1700000000000";
constexpr const char* kDamaged = "1700000100000-1";
constexpr const char* kNewer = "1700000200000";

// The record with its title's last letter as a byte that is no UTF-8 (written past the
// JSON writer, which would mend it).
std::string not_text(std::string record) {
  record.replace(record.find("Cafe"), 4, "Caf\xe9");
  return record;
}

std::string record_text(const std::string& id, const std::string& title) {
  recordings::RecordingInfo r;
  r.id = id;
  r.kind = recordings::Kind::note;
  r.title = title;
  r.started_at = std::stoull(id.substr(0, id.find('-')));
  r.ended_at = r.started_at + 4000;
  r.tracks = {recordings::Track::you()};
  return recordings::pretty(r);
}

std::string utterance_line(uint64_t start, const std::string& text) {
  return Json{{"speaker", "you"}, {"startMs", start}, {"endMs", start + 500}, {"text", text}}.dump() + "\n";
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

TEST(StoredRecords, ARecordThatCantBeReadStaysListedLoggedAndKept) {
  const std::string whole = record_text(kDamaged, "Planning");
  struct Case {
    const char* what;
    std::string text;  // the damaged recording's "recording.json"
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"wrongly typed", R"({"id":"1700000100000-1","kind":"note","title":"Planning","startedAt":"yesterday"})"},
      {"a kind it doesn't know", R"({"id":"1700000100000-1","kind":"podcast","title":"Planning"})"},
      {"not UTF-8", not_text(record_text(kDamaged, "Cafe"))},
      {"a 3 MB title", record_text(kDamaged, std::string(3 << 20, 't'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stores_test::RecordingCommands s(kDamaged);
    const fs::path root = s.data.path() / "recordings";
    write_file(s.dir() / "recording.json", c.text);
    write_file(s.dir() / "transcript.jsonl", utterance_line(0, "first words") + utterance_line(900, "second words"));
    write_file(s.dir() / "you.wav", std::string(44 + 3200, '\0'));
    for (const char* id : {kGood, kNewer}) write_file(root / id / "recording.json", record_text(id, "Voice note"));
    const auto before = files_in(root);
    stores_test::LogCapture logs({"recordings"});

    auto answer = s.call("get_recordings", "main", Json::object());
    ASSERT_EQ(answer.index(), 0u);
    const Json list = std::get<0>(answer);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], kNewer);
    EXPECT_EQ(list[2]["id"], kGood);
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(list[i]["title"], "Voice note");
      EXPECT_FALSE(list[i].contains("unreadable"));
    }
    const Json& damaged = list[1];
    EXPECT_EQ(damaged["id"], kDamaged);
    EXPECT_EQ(damaged["startedAt"], 1700000100000u);
    EXPECT_TRUE(damaged["kind"].is_null());
    EXPECT_EQ(damaged["title"], "");
    ASSERT_TRUE(damaged["unreadable"].is_string());
    EXPECT_LT(damaged["unreadable"].get<std::string>().size(), 100u);

    // Logged once, as one line of bounded length (the list's own debug count aside).
    std::vector<std::string> warned;
    for (const auto& line : logs.lines())
      if (line.rfind("debug ", 0) != 0) warned.push_back(line);
    ASSERT_EQ(warned.size(), 1u) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    const std::string said = warned[0];
    EXPECT_EQ(said.rfind("warning couldn't read " + (s.dir() / "recording.json").string() + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("; it stays listed as a recording that can't be read"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos);
    EXPECT_LT(said.size(), mivona::log::kMaxMessageBytes + 200);
    auto again = s.call("get_recordings", "main", Json::object());
    ASSERT_EQ(again.index(), 0u);
    EXPECT_EQ(std::get<0>(again), list);
    const auto told = logs.lines();
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const std::string& line) { return line.rfind("debug ", 0) != 0; }),
              1)
        << "told once";

    // What can still be had of it is: its transcript and its folder.
    auto transcript = s.call("get_recording_transcript", "main", {{"id", kDamaged}});
    ASSERT_EQ(transcript.index(), 0u);
    EXPECT_EQ(std::get<0>(transcript).size(), 2u);
    EXPECT_EQ(s.call("open_recording_folder", "main", {{"id", kDamaged}}).index(), 0u);

    // Nothing of any recording was changed or removed.
    EXPECT_EQ(files_in(root), before);
  }
}

TEST(StoredRecords, ATranscriptLineThatCantBeReadHidesOnlyItself) {
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"bytes that are not UTF-8", "{\"speaker\":\"you\",\"startMs\":2500,\"endMs\":2600,\"text\":\"caf\xe9\"}\n"},
      {"a line cut short", R"({"speaker":"you","startMs":2500,"en)" "\n"},
      {"a wrongly typed time", R"({"speaker":"you","startMs":"soon","endMs":2600,"text":"x"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stores_test::RecordingCommands s(kGood);
    write_file(s.dir() / "recording.json", record_text(kGood, "Voice note"));
    std::string text;
    for (uint64_t i = 0; i < 9; ++i) {
      text += utterance_line(i * 1000, "words " + std::to_string(i));
      if (i == 1) text += c.line;
    }
    write_file(s.dir() / "transcript.jsonl", text);
    auto answer = s.call("get_recording_transcript", "main", {{"id", kGood}});
    ASSERT_EQ(answer.index(), 0u);
    const Json shown = std::get<0>(answer);
    ASSERT_EQ(shown.size(), 9u);
    for (uint64_t i = 0; i < 9; ++i) EXPECT_EQ(shown[i]["text"], "words " + std::to_string(i));
    EXPECT_EQ(read_file(s.dir() / "transcript.jsonl"), text);
  }
}

// Values from pages and files reach the log quoted: a line feed in one can't start a record
// of its own, a huge one is cut, control characters are escaped.
TEST(LogLines, AQuotedValueStaysOnOneBoundedLine) {
  struct Case {
    const char* what;
    std::vector<std::string> modules;
    std::function<void(stores_test::RecordingCommands&)> act;
    std::string shows;  // what the one line holds of the value
  };
  const std::string forged = "[2026-12-17T00:00:00.000Z error mivona_desktop_lib] forged";
  const Case cases[] = {
      {"a recording id with a line feed, sent to stop_recording", {"recordings"},
       [&](stores_test::RecordingCommands& s) {
         EXPECT_EQ(s.call("stop_recording", "main", {{"id", "1\n" + forged}}).index(), 0u);
       },
       "1\\n" + forged},
      {"a terminal escape in a recording id", {"recordings"},
       [](stores_test::RecordingCommands& s) {
         EXPECT_EQ(s.call("stop_recording", "main", {{"id", "1\x1b[2J\r\xc2\x85"}}).index(), 0u);
       },
       "1\\x1b[2J\\r\\u0085"},
      {"a mistyped settings value of 3 MB", {"settings"},
       [](stores_test::RecordingCommands& s) {
         // The settings file as the program stores it, not the fakes' store.
         platform::fake::FakeApp app{platform::Paths{s.data.path(), {}, {}, {}}};
         write_file(s.data.path() / "settings.json",
                    Json{{"settings", {{"insertion", std::string(3 << 20, 'x') + "\nforged"}}}}.dump());
         EXPECT_TRUE(settings::save(app, settings::Settings{}));
       },
       "xxxxxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stores_test::RecordingCommands s(kGood);
    stores_test::LogCapture logs(c.modules);
    c.act(s);
    ASSERT_EQ(logs.lines().size(), 1u);
    const std::string said = logs.lines()[0];
    EXPECT_NE(said.find(c.shows), std::string::npos) << said;
    EXPECT_EQ(said.find_first_of(std::string("\n\r\x1b", 3)), std::string::npos) << said;
    EXPECT_LT(said.size(), mivona::log::kMaxMessageBytes + 100) << said.size();
  }
}

}  // namespace
