// The monitor's line: which recording streams count, how processes are named and folded, the
// line's bytes, how a lost sound server reads, and what the monitor waits for between passes.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "audio-helper/monitor.hpp"
#include "audio-helper/platform/sound/fake/fake_sound.hpp"
#include "base/app_identity.hpp"
#include "protocol/example.hpp"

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

// The monitor's lines as the program reads them (desktop/protocol/audio-monitor.json, read by
// the meeting detection's tests too), each written for the streams it stands for.
TEST(MonitorLine, TheProtocolExamplesAreTheLinesForTheirStreams) {
  auto muted = [](Recorder r) {
    r.muted = true;
    return r;
  };
  Recorder zoom = rec(4242, "zoom");
  zoom.flatpak_id = "us.zoom.Zoom";
  const std::map<std::string, std::vector<Recorder>> streams = {
      {"nothingRecords", {rec(7, "obs", false, /*from_monitor=*/true), rec(8, "paused", /*corked=*/true)}},
      {"aCall", {rec(5150, "firefox-esr"), zoom, rec(4242, "zoom")}},
      {"aMutedCall", {muted(zoom), muted(rec(4242, "zoom"))}},
      {"aStreamWithoutPidOrName", {rec(std::nullopt, "")}},
  };
  const mivona::Json file = protocol_example::read("audio-monitor.json");
  ASSERT_EQ(file.size(), streams.size()) << "every example has its streams here";
  for (const auto& [name, recorders] : streams) {
    ASSERT_TRUE(file.contains(name)) << name;
    EXPECT_EQ(helper::monitor::line(helper::monitor::running_inputs(recorders)), protocol_example::line(file[name])) << name;
  }
}

TEST(MonitorEntries, AProcessIsMutedOnlyWhenEveryRunningStreamOfItIsMuted) {
  auto muted = [](Recorder r) {
    r.muted = true;
    return r;
  };
  std::vector<Recorder> recorders = {
      muted(rec(10, "zoom")),
      muted(rec(20, "teams")), rec(20, "teams-second"),  // one stream still heard
      muted(rec(30, "obs", false, /*from_monitor=*/true)), rec(30, "obs-mic"),
  };
  auto entries = helper::monitor::running_inputs(recorders);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].muted);
  EXPECT_FALSE(entries[1].muted);
  EXPECT_FALSE(entries[2].muted) << "a muted monitor stream doesn't count";
  EXPECT_EQ(helper::monitor::line(entries),
            R"({"inputs":[{"pid":10,"bundle":"zoom","muted":true},{"pid":20,"bundle":"teams"},{"pid":30,"bundle":"obs-mic"}]})");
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

// Between passes the monitor waits for the server's news of the recording streams: a change,
// or the server going away; it waits not at all while the server can't tell it anything.
TEST(Monitor, WaitsForTheServersNewsBetweenPasses) {
  auto server = std::make_shared<helper::platform::sound::fake::FakeServer>();
  helper::monitor::Monitor monitor(server);
  ASSERT_TRUE(monitor.pass());
  auto waited = std::async(std::launch::async, [&] { monitor.wait(); });
  server->set_recorders({rec(12, "zoom")});  // the news that ends the wait
  waited.get();
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[{"pid":12,"bundle":"zoom"}]})"));

  waited = std::async(std::launch::async, [&] { monitor.wait(); });
  server->set_down(true);
  waited.get();
  EXPECT_EQ(monitor.pass(), std::optional<std::string>(R"({"inputs":[]})"));
  monitor.wait();  // no server: back at once, and the next pass tries again
  server->set_down(false);
  EXPECT_TRUE(monitor.pass());

  // A server that refuses to tell: a pass every time, as often as the caller asks.
  server->fail_follow(true);
  server->set_down(true);
  (void)monitor.pass();
  server->set_down(false);
  (void)monitor.pass();
  monitor.wait();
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
