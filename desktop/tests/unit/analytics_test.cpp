// Usage analytics without a network: the install id file and what survives a write cut short,
// the launch report's events, the capture body with its standard properties, and who the
// events are about across sign-in and sign-out.
#include "core/analytics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/files.hpp"
#include "program_setup_fixture.hpp"

namespace {

using mivona::Json;
namespace fs = std::filesystem;

// Each test gets its own directory, so files left by one cannot be read by the next.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/mivona-analytics-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Takes the whole tree with it, including a file made read-only, because deleting needs write
  // access to the directory and not to the file.
  ~TempDir() { fs::remove_all(path); }
};

// An ofstream does not create directories, so the parents come first. The stream is a temporary,
// which flushes and closes it at the end of the statement, before a test reads the file.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(InstallId, ARandomVersion4UuidInItsLowerCaseForm) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A set drops duplicates, so 64 entries at the end mean that no two ids were the same.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = analytics::imp::new_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(InstallIdFile, ReadsWhatItCanAndWritesBothKeysInOrder) {
  struct Case {
    const char* text;
    std::optional<analytics::imp::State> state;
  };
  // A missing key reads as an empty string and an unknown key is ignored. Text cut short, empty
  // text and valid JSON that is not an object give no state at all.
  const Case cases[] = {
      {R"({"installId":"a","lastVersion":"0.1.0"})", analytics::imp::State{"a", "0.1.0"}},
      {R"({"installId":"a"})", analytics::imp::State{"a", ""}},
      {R"({"lastVersion":"0.1.0","other":1})", analytics::imp::State{"", "0.1.0"}},
      {R"({"installId":"a","last)", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = analytics::imp::parse_state(c.text);
    // Has to stop the test on a mismatch, since the lines below dereference c.state whenever s
    // holds a value.
    ASSERT_EQ(s.has_value(), c.state.has_value());
    if (s) {
      EXPECT_EQ(s->install_id, c.state->install_id);
      EXPECT_EQ(s->last_version, c.state->last_version);
    }
  }
  EXPECT_EQ(analytics::imp::state_text({"id", "0.2.0"}), R"({"installId":"id","lastVersion":"0.2.0"})");
}

// Members are destroyed in reverse order, so dir, declared first, is removed only after the
// program that uses it is gone.
struct Launch {
  TempDir dir;
  program_setup_test::ProgramSetup s;
  Launch() { s.app.set_paths({.data_dir = dir.path}); }
  fs::path file() const { return dir.path / "analytics.json"; }
  // Reads the disk again on each call. A missing file and one that cannot be parsed both come back
  // as nothing.
  std::optional<analytics::imp::State> stored() const {
    auto text = mivona::files::read_all(file());
    return text ? analytics::imp::parse_state(*text) : std::nullopt;
  }
};

TEST(InstallIdFile, KeptAcrossLaunchesAndAWriteCutShort) {
  // The directory is empty here, so the first start has to make up an id and store it.
  Launch l;
  analytics::start(l.s.app);
  auto first = l.stored();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->last_version, "0.2.0");
  EXPECT_EQ(analytics::imp::who().install_id, first->install_id);

  // A launch that died mid-write leaves its temporary file beside the real one; the real one
  // still holds the whole record.
  write_file(l.dir.path / "analytics.json.tmp", R"({"installId":")");
  analytics::start(l.s.app);
  ASSERT_TRUE(l.stored());
  EXPECT_EQ(l.stored()->install_id, first->install_id);

  // The write itself goes through a temporary file: a file that can't be replaced in place
  // (read-only) is still replaced whole.
  fs::permissions(l.file(), fs::perms::owner_read);
  analytics::start(l.s.app);
  EXPECT_EQ(l.stored()->install_id, first->install_id);
  // The permissions were cut to owner read above. Finding owner read and write again shows that a
  // new file took the old one's place.
  EXPECT_EQ(fs::status(l.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(InstallIdFile, AnUnreadableFileStartsAFreshInstall) {
  Launch l;
  // This is the text parse_state refuses in the table above, now under the real file's name, so
  // the id "a" in it cannot be recovered.
  write_file(l.file(), R"({"installId":"a","last)");
  analytics::start(l.s.app);
  ASSERT_TRUE(l.stored());
  EXPECT_NE(l.stored()->install_id, "a");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(l.stored()->install_id.size(), 36u);
}

TEST(LaunchReport, InstalledOrUpdatedThenOpened) {
  // last is the version stored by the previous launch, compared with "0.2.0". Empty means a first
  // install, an equal version adds no event before the opening one, and a different one reports
  // where the update came from. The nullptr in the middle row is not compared.
  struct Case {
    const char* last;
    std::vector<std::string> events;
    Json first_properties;
  };
  const Case cases[] = {
      {"", {"app installed", "app opened"}, Json::object()},
      {"0.2.0", {"app opened"}, nullptr},
      {"0.1.9", {"app updated", "app opened"}, Json{{"from_version", "0.1.9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    program_setup_test::ProgramSetup s;
    // Just these three settings are given. The other expected properties come out without the test
    // setting them.
    s.settings.set({{"onboarded", true}, {"insertion", "typing"}, {"appearance", "dark"}});
    auto events = analytics::imp::launch_events(s.app, c.last, "0.2.0");
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.event);
    EXPECT_EQ(names, c.events);
    if (events.size() == 2) {
      EXPECT_EQ(events[0].properties, c.first_properties);
    }
    // "app opened" is the last event in each row, so back() finds it whether or not another comes
    // first.
    EXPECT_EQ(events.back().properties,
              (Json{{"onboarded", true},
                    {"insertion", "typing"},
                    {"meeting_detection", "ask"},
                    {"cleanup", "auto"},
                    {"appearance", "dark"},
                    {"update_channel", "stable"},
                    {"launch_at_login", true},
                    {"background", false}}));
  }
}

TEST(CaptureBody, StandardPropertiesWinAndKeysAreSorted) {
  analytics::imp::Machine m{"12", "ThinkPad X1 Carbon"};
  // Three of the four keys clash with standard ones and must lose: "$lib" comes out as
  // "mivona-desktop", not "mine". "words" has no rival and is kept.
  Json caller = {{"words", 3}, {"$lib", "mine"}, {"platform", "web"}, {"$os", "Mac OS X"}};
  Json b = analytics::imp::body("phc_key", "dictation finished", "id-1", caller, m);
  // Comparing the dumped text also checks the key order. The dollar sign sorts before letters, so
  // the "$" keys precede "platform" and "words".
  EXPECT_EQ(b.dump(),
            R"({"api_key":"phc_key","distinct_id":"id-1","event":"dictation finished","properties":{)"
            R"("$app_version":"0.2.0","$device_model":"ThinkPad X1 Carbon","$lib":"mivona-desktop",)"
            R"("$os":"Linux","$os_version":"12","platform":"desktop","words":3}})");
  // Properties that are not an object are dropped, which leaves the six standard ones.
  for (Json not_an_object : {Json(nullptr), Json(5), Json::array({1})}) {
    Json only = analytics::imp::body("k", "e", "d", not_an_object, m)["properties"];
    EXPECT_EQ(only.size(), 6u) << not_an_object.dump();
  }
  // Zeroed and passed one byte short, so the name is terminated even if it had to be cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // A very short host name could turn up in the body by chance, as "os" would in "$os", so it is
  // not searched for.
  if (std::string(host).size() > 3) {
    EXPECT_EQ(b.dump().find(host), std::string::npos);
  }
}

TEST(MachineDescription, VersionIdAndProductNameOrEmpty) {
  TempDir root;
  EXPECT_EQ(analytics::imp::read_machine(root.path).os_version, "");
  EXPECT_EQ(analytics::imp::read_machine(root.path).device_model, "");
  // VERSION_ID has to be picked out from between NAME and VERSION, and its quotes removed. The
  // product name loses its line end.
  write_file(root.path / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
  write_file(root.path / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
  auto m = analytics::imp::read_machine(root.path);
  EXPECT_EQ(m.os_version, "12");
  EXPECT_EQ(m.device_model, "ThinkPad X1 Carbon");
}

TEST(Identify, OneUserAtATimeAndTheInstallIdAgainAfterSignOut) {
  // who() takes no program, so the identity is shared by the whole process, and tests that called
  // start() may have left one behind.
  analytics::imp::reset_who({"install-1", std::nullopt});
  account::User ann{"u1", "ann@example.com", std::nullopt, "pro", false};
  analytics::identify(ann);
  EXPECT_EQ(analytics::imp::who().user_id, "u1");
  analytics::identify(ann);
  EXPECT_EQ(analytics::imp::who().user_id, "u1");
  // No user stands for signing out: the user id goes and the install id stays.
  analytics::identify(std::nullopt);
  EXPECT_EQ(analytics::imp::who().user_id, std::nullopt);
  EXPECT_EQ(analytics::imp::who().install_id, "install-1");
}

}  // namespace
