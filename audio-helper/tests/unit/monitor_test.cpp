// The monitor's line: which recording streams count, how processes are named and folded, the
// line's bytes, and how a lost sound server reads.
#include <gtest/gtest.h>

#include "audio-helper/monitor.hpp"
#include "audio-helper/platform/sound/fake/fake_sound.hpp"
#include "base/app_identity.hpp"

namespace {

using helper::monitor::Entry;
using helper::platform::sound::Recorder;

Recorder rec(std::optional<int64_t> pid, std::string binary, bool corked = false, bool from_monitor = false) {
  Recorder r;
  r.pid = pid;
  r.binary = std::move(binary);
  r.corked = corked;
  r.from_monitor = from_monitor;
  return r;
}

TEST(AppIdentity, ApplicationIdThenFlatpakIdThenBinary) {
  struct Case {
    const char *app, *flatpak, *binary, *want;
  } cases[] = {
      {"org.example.Meet", "us.zoom.Zoom", "zoom", "org.example.Meet"},
      {"", "us.zoom.Zoom", "zoom", "us.zoom.Zoom"},
      {"", "", "firefox-esr", "firefox-esr"},
      {"", "", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mivona::app_identity::identity(c.app, c.flatpak, c.binary), c.want) << c.binary;
}

TEST(AppIdentity, FlatpakIdComesFromTheSandboxScopeOnly) {
  struct Case {
    const char *cgroup, *want;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-12345.scope\n",
       "us.zoom.Zoom"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-com.discordapp.Discord-7.scope\n",
       "com.discordapp.Discord"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope\n", ""},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
      {"0::/app-flatpak-broken.scope\n", ""},  // no instance number: not Flatpak's form
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mivona::app_identity::flatpak_id_from_cgroup(c.cgroup), c.want) << c.cgroup;
}

TEST(MonitorEntries, OnlyRunningInputsCountOncePerProcessInPidOrder) {
  Recorder named = rec(30, "pacat");
  named.application_id = "org.example.Meet";
  std::vector<Recorder> recorders = {
      rec(50, "zoom"),
      named,
      rec(30, "second-stream-of-30"),      // the same process again: folded into its first
      rec(40, "paused", /*corked=*/true),  // paused: not using the microphone now
      rec(41, "obs", false, /*from_monitor=*/true),  // records what plays, not an input
      rec(std::nullopt, "nopid"),                     // no pid: listed as 0, first
      rec(std::nullopt, "nopid-again"),
  };
  auto entries = helper::monitor::running_inputs(recorders);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pid, 0);
  EXPECT_EQ(entries[0].bundle, "nopid");
  EXPECT_EQ(entries[1].pid, 30);
  EXPECT_EQ(entries[1].bundle, "org.example.Meet");
  EXPECT_EQ(entries[2].pid, 50);
  EXPECT_EQ(entries[2].bundle, "zoom");
}

TEST(MonitorLine, BytesAreCompactJsonWithPidThenBundle) {
  struct Case {
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {{}, R"({"inputs":[]})"},
      {{{42, "zoom"}}, R"({"inputs":[{"pid":42,"bundle":"zoom"}]})"},
      {{{-7, ""}, {9, "a\"b\\c"}}, R"({"inputs":[{"pid":-7,"bundle":""},{"pid":9,"bundle":"a\"b\\c"}]})"},
      {{{1, "caf\xc3\xa9"}}, "{\"inputs\":[{\"pid\":1,\"bundle\":\"caf\xc3\xa9\"}]}"},
      // A name that isn't UTF-8 is written with the replacement character, never dropped.
      {{{1, "bad\xff"}}, "{\"inputs\":[{\"pid\":1,\"bundle\":\"bad\xef\xbf\xbd\"}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::monitor::line(c.entries), c.want);
}

TEST(Monitor, PrintsAtStartThenOnlyWhenTheLineChanges) {
  auto server = std::make_shared<helper::platform::sound::fake::FakeServer>();
  helper::monitor::Monitor monitor(server);
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[]})"));
  EXPECT_EQ(monitor.pass(), std::nullopt);
  server->set_recorders({rec(12, "zoom")});
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[{"pid":12,"bundle":"zoom"}]})"));
  EXPECT_EQ(monitor.pass(), std::nullopt);
  server->set_recorders({rec(12, "zoom", /*corked=*/true)});
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[]})"));
}

TEST(Monitor, LostServerReadsAsNoInputsAndIsReconnected) {
  auto server = std::make_shared<helper::platform::sound::fake::FakeServer>();
  server->set_recorders({rec(12, "zoom")});
  helper::monitor::Monitor monitor(server);
  ASSERT_TRUE(monitor.pass().has_value());
  server->set_down(true);
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[]})"));
  EXPECT_EQ(monitor.pass(), std::nullopt);  // still down: nothing new
  server->set_down(false);
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[{"pid":12,"bundle":"zoom"}]})"));
  EXPECT_EQ(server->connections_made(), 2u);
}

}  // namespace
