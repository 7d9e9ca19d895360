// Usage events as they reach a capture endpoint on 127.0.0.1: the launch report and a caller's
// event with their exact bodies and headers, "$identify" and the user's id afterwards (with the
// crash reports' user following it), the install id again after sign-out, and nothing at all
// while usage sharing is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "../fixtures/fake_service.hpp"
#include "base/files.hpp"
#include "core/analytics.hpp"
#include "core/crash_reports.hpp"
#include "program_setup_fixture.hpp"

namespace {

using mivona::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// A stand-in for the analytics service: records every request, answers 200.
struct Capture {
  testing_http::LoopbackServer server;
  Capture() {
    server.set_handler([](const testing_http::Request&) {
      return testing_http::Route{.body = "{\"status\":1}", .headers = {{"Content-Type", "application/json"}}};
    });
  }
  // The requests once at least `count` have come (the test's own time limit ends a wait for
  // one that never comes).
  std::vector<testing_http::Request> wait_for(size_t count) {
    while (server.requests().size() < count) std::this_thread::sleep_for(10ms);
    return server.requests();
  }
};

// One launch of the program's analytics with a data folder of its own, sending to the capture
// endpoint; the endpoint goes back to the build's (no key: nothing is sent) at the end.
struct Launch {
  Capture capture;
  fs::path dir;
  program_setup_test::ProgramSetup s;
  explicit Launch(bool share_usage) {
    char tmpl[] = "/tmp/mivona-capture-XXXXXX";
    dir = ::mkdtemp(tmpl);
    s.app.set_paths({.data_dir = dir});
    s.settings.set({{"onboarded", true}, {"insertion", "typing"}, {"appearance", "dark"}, {"shareUsage", share_usage}});
    analytics::imp::reset_who({});
    analytics::imp::use_endpoint({capture.server.url(), kKey});
  }
  ~Launch() {
    analytics::imp::use_endpoint({});
    analytics::SHARING = false;
    fs::remove_all(dir);
  }
  std::string install_id() const {
    auto text = mivona::files::read_all(dir / "analytics.json");
    auto state = text ? analytics::imp::parse_state(*text) : std::nullopt;
    return state ? state->install_id : "";
  }
  // Every event posted so far, once the tasks that post them have all run.
  std::vector<testing_http::Request> drained() {
    s.app.runtime().shutdown();
    return capture.server.requests();
  }
};

// The standard properties over the caller's, as this computer describes itself.
Json with_standard(Json properties) {
  const auto machine = analytics::imp::read_machine("/");
  properties["$lib"] = "mivona-desktop";
  properties["$app_version"] = "0.2.0";
  properties["$os"] = "Linux";
  properties["$os_version"] = machine.os_version;
  properties["$device_model"] = machine.device_model;
  properties["platform"] = "desktop";
  return properties;
}

// Bodies compare with their keys sorted, whatever order they were written in.
using Sorted = nlohmann::json;

Sorted expected(const std::string& event, const std::string& distinct_id, Json properties) {
  Json j = {{"api_key", kKey}, {"event", event}, {"distinct_id", distinct_id}, {"properties", with_standard(properties)}};
  return Sorted::parse(j.dump());
}

Sorted body_of(const testing_http::Request& r) { return Sorted::parse(r.body, nullptr, false); }

const Json kOpened = {{"onboarded", true},          {"insertion", "typing"},   {"meeting_detection", "ask"},
                      {"cleanup", "auto"},          {"appearance", "dark"},    {"update_channel", "stable"},
                      {"launch_at_login", true},    {"background", false}};

TEST(AnalyticsCapture, LaunchEventsAndACallersEventArriveWithTheirExactBodies) {
  Launch l(true);
  analytics::start(l.s.app);
  auto launch = l.capture.wait_for(2);
  const std::string id = l.install_id();
  ASSERT_EQ(id.size(), 36u);

  // The two launch events travel as separate tasks: either may come first.
  std::map<std::string, Sorted> by_event;
  for (const auto& r : launch) by_event[body_of(r).value("event", "")] = body_of(r);
  EXPECT_EQ(by_event["app installed"], expected("app installed", id, Json::object()));
  EXPECT_EQ(by_event["app opened"], expected("app opened", id, kOpened));

  // A caller's own "$lib" and "platform" give way to the standard values.
  analytics::send("dictation finished", {{"duration_s", 4}, {"words", 7}, {"insertion", "typing"}, {"$lib", "x"}, {"platform", "web"}});
  auto all = l.drained();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(body_of(all[2]),
            expected("dictation finished", id, {{"duration_s", 4}, {"words", 7}, {"insertion", "typing"}}));

  for (const auto& r : all) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/i/v0/e/");
    EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r.header("User-Agent"), std::optional<std::string>("Mivona-Desktop/0.2.0"));
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    // The body's keys go in ascending order, as the service's reference clients write them.
    EXPECT_EQ(r.body, body_of(r).dump());
  }
}

TEST(AnalyticsCapture, IdentifyOnceThenTheUsersIdAndTheInstallIdAgainAfterSignOut) {
  testing_http::FakeIngest ingest;
  auto guard = analytics::imp::init_crash_reports({ingest.dsn(), {}});
  Launch l(true);
  analytics::start(l.s.app);
  l.capture.wait_for(2);
  const std::string id = l.install_id();
  const account::User ann{"64f1c2a9e4b0a1b2c3d4e5f6", "ann@example.com", "Ann", "pro", false};
  const account::User bob{"64f1c2a9e4b0a1b2c3d4e5f7", "bob@example.com", std::nullopt, std::nullopt, false};

  auto report = [&](const char* message) {
    crash_reports::Event e;
    e.level = "error";
    e.message = message;
    crash_reports::capture(std::move(e));
  };
  analytics::identify(ann);
  analytics::identify(ann);  // the same user again: nothing more
  analytics::send("recording sent", {{"style", "summary"}, {"with_transcript", true}});
  report("while signed in");
  analytics::identify(std::nullopt);
  analytics::identify(std::nullopt);
  analytics::send("file imported", {{"duration_s", 61}, {"extension", "m4a"}});
  report("after signing out");
  analytics::identify(bob);

  // Each event is its own task: they may arrive in any order.
  auto all = l.drained();
  std::multiset<std::string> after_launch;
  for (size_t i = 2; i < all.size(); ++i) after_launch.insert(body_of(all[i]).dump());
  EXPECT_EQ(after_launch,
            (std::multiset<std::string>{
                expected("$identify", ann.id, {{"$anon_distinct_id", id}, {"$set", {{"plan", "pro"}, {"has_desktop", true}}}}).dump(),
                expected("recording sent", ann.id, {{"style", "summary"}, {"with_transcript", true}}).dump(),
                expected("file imported", id, {{"duration_s", 61}, {"extension", "m4a"}}).dump(),
                expected("$identify", bob.id, {{"$anon_distinct_id", id}, {"$set", {{"plan", nullptr}, {"has_desktop", true}}}}).dump(),
            }));

  // The crash reports name the signed-in user by id alone, and nobody after sign-out.
  crash_reports::flush();
  auto reports = ingest.wait_for(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].event()["user"], Json({{"id", ann.id}}));
  EXPECT_FALSE(reports[1].event().contains("user")) << reports[1].event().dump();
  for (const auto& r : reports) EXPECT_EQ(r.raw.find("ann@example.com"), std::string::npos);
}

TEST(AnalyticsCapture, NothingLeavesWhileSharingIsOff) {
  testing_http::FakeIngest ingest;
  auto guard = analytics::imp::init_crash_reports({ingest.dsn(), {}});
  Launch l(false);
  analytics::start(l.s.app);
  EXPECT_FALSE(analytics::SHARING.load());
  analytics::send("dictation finished", {{"duration_s", 1}, {"words", 1}, {"insertion", "typing"}});
  analytics::identify(account::User{"u1", "ann@example.com", std::nullopt, "pro", false});
  // The launch report runs on a thread of its own; its last event is handed over before the
  // runtime drains only if it has run, so wait for its log line first.
  while (l.s.recorded({"debug analytics: event app opened"}).empty()) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(l.drained().empty());
  // The install id is still kept while sharing is off.
  EXPECT_EQ(l.install_id().size(), 36u);
  crash_reports::flush();
  EXPECT_TRUE(ingest.envelopes().empty());
}

}  // namespace
