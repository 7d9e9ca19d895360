#include "core/meeting.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/app/fake/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using meeting::Decision;
using meeting::Inner;
using meeting::MeetingApp;
using meeting::RunningMeeting;
using settings::MeetingDetection;
using Does = Decision::Does;

const meeting::Instant t0{};

TEST(MeetingAppIdentify, MatchesRowsLinuxIdentitiesAndHelperSuffixesOnly) {
  struct Case {
    const char* id;
    const char* bundle;  // nullptr: no match
    const char* name;
  } cases[] = {
      {"us.zoom.xos", "us.zoom.xos", "Zoom"},
      {"com.google.Chrome.helper", "com.google.Chrome", "Chrome"},
      {"com.google.Chromex", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"com.microsoft.teams2", "com.microsoft.teams2", "Microsoft Teams"},
      {"US.ZOOM.XOS", nullptr, nullptr},
      {"zoom", "us.zoom.xos", "Zoom"},
      {"us.zoom.Zoom", "us.zoom.xos", "Zoom"},
      {"firefox-esr", "org.mozilla.firefox", "Firefox"},
      {"org.mozilla.firefox", "org.mozilla.firefox", "Firefox"},
      {"com.discordapp.Discord", "com.hnc.Discord", "Discord"},
      {"parecord", nullptr, nullptr},
      {"zoomer", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto found = MeetingApp::identify(c.id);
    if (!c.bundle) {
      EXPECT_FALSE(found) << c.id;
      continue;
    }
    ASSERT_TRUE(found) << c.id;
    EXPECT_EQ(found->bundle, c.bundle) << c.id;
    EXPECT_EQ(found->name, c.name) << c.id;
    EXPECT_EQ(found->identity, c.id) << "the recording keeps what the helper reported";
  }
  EXPECT_EQ(meeting::to_json(*MeetingApp::identify("zoom")).dump(), R"({"bundle":"us.zoom.xos","name":"Zoom"})");
}

TEST(MeetingMonitorLines, KeepFirstSinceAndPidAndDropOwnProcessAndUnknowns) {
  Inner in;
  meeting::apply_line(in, R"({"inputs":[{"pid":7,"bundle":"zoom"},{"pid":99,"bundle":"firefox"},)"
                          R"({"pid":8,"bundle":"zoom"},{"pid":5,"bundle":"parecord"},{"bundle":3}]})",
                      99, t0);
  ASSERT_EQ(in.apps.size(), 1u);
  EXPECT_EQ(in.apps.at("us.zoom.xos").pid, 8) << "a new entry carries the later element's pid";
  meeting::apply_line(in, R"({"inputs":[{"pid":9,"bundle":"zoom"}]})", 99, t0 + 5s);
  EXPECT_EQ(in.apps.at("us.zoom.xos").pid, 8);
  EXPECT_EQ(in.apps.at("us.zoom.xos").since, t0);
  meeting::apply_line(in, "not json", 99, t0 + 6s);
  EXPECT_EQ(in.apps.size(), 1u);
  in.not_now.insert("us.zoom.xos");
  meeting::apply_line(in, R"({"inputs":"nope"})", 99, t0 + 7s);
  EXPECT_TRUE(in.apps.empty());
  EXPECT_TRUE(in.not_now.empty()) << "the not-now mark leaves with the application";
}

TEST(MeetingMonitorLines, AMonitorThatEndsForgetsItsLastList) {
  Inner in;
  meeting::apply_line(in, R"({"inputs":[{"pid":7,"bundle":"zoom"}]})", 1, t0);
  in.not_now.insert("us.zoom.xos");
  meeting::monitor_ended(in);
  EXPECT_TRUE(in.apps.empty());
  EXPECT_TRUE(in.not_now.empty());
  RunningMeeting running{"r1", MeetingApp::identify("zoom")};
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 10s).does, Does::nothing);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 20s).does, Does::stop)
      << "the meeting stops by itself once the monitor is gone";
}

void listed(Inner& in, const char* id, meeting::Instant since, int32_t pid = 7) {
  auto app = *MeetingApp::identify(id);
  in.apps.emplace(app.bundle, meeting::Entry{app, since, pid});
}

TEST(MeetingTick, AskAutoOffAfterThreeSecondsOfMicrophoneUse) {
  struct Case {
    MeetingDetection mode;
    std::chrono::milliseconds listed_for;
    Does does;
  } cases[] = {
      {MeetingDetection::Ask, 2999ms, Does::nothing}, {MeetingDetection::Ask, 3s, Does::show_prompt},
      {MeetingDetection::Auto, 2s, Does::nothing},    {MeetingDetection::Auto, 3s, Does::record},
      {MeetingDetection::Off, 60s, Does::nothing},
  };
  for (const auto& c : cases) {
    Inner in;
    listed(in, "zoom", t0);
    auto d = meeting::decide(in, std::nullopt, c.mode, t0 + c.listed_for);
    EXPECT_EQ(d.does, c.does) << settings::name(c.mode) << " " << c.listed_for.count();
    EXPECT_EQ(in.prompt.has_value(), c.does == Does::show_prompt);
  }
}

TEST(MeetingTick, PromptShowsOnceAndNotNowHoldsUntilTheApplicationLetsGo) {
  Inner in;
  listed(in, "zoom", t0);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 3s).does, Does::show_prompt);
  listed(in, "firefox", t0 + 1s);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 10s).does, Does::nothing)
      << "no second prompt while one shows";
  auto taken = meeting::take_answer(in, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name, "Zoom");
  auto d = meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 11s);
  EXPECT_EQ(d.does, Does::show_prompt);
  EXPECT_EQ(d.app->name, "Firefox");
  ASSERT_TRUE(meeting::take_answer(in, false));
  EXPECT_FALSE(meeting::take_answer(in, true)) << "an answered prompt has nothing more to answer";
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 20s).does, Does::nothing);
  meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 21s);
  meeting::apply_line(in, R"({"inputs":[{"pid":3,"bundle":"zoom"}]})", 1, t0 + 22s);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 25s).does, Does::show_prompt)
      << "listed again, it starts over";
}

TEST(MeetingTick, PromptIsWithdrawnWhenTheApplicationLetsGoOrAMeetingRuns) {
  Inner in;
  listed(in, "zoom", t0);
  ASSERT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 3s).does, Does::show_prompt);
  meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 4s);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 5s).does, Does::hide_prompt);
  EXPECT_FALSE(in.prompt);

  listed(in, "zoom", t0 + 5s);
  ASSERT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 8s).does, Does::show_prompt);
  auto d = meeting::decide(in, RunningMeeting{"r1", std::nullopt}, MeetingDetection::Ask, t0 + 9s);
  EXPECT_TRUE(d.hide_prompt_first);
  EXPECT_EQ(d.does, Does::nothing) << "a meeting without an application is not followed";
}

TEST(MeetingTick, TwoApplicationsPickTheEarliestListed) {
  Inner in;
  listed(in, "zoom", t0 + 2s);     // sorts first by key
  listed(in, "firefox", t0);       // listed earlier
  auto d = meeting::decide(in, std::nullopt, MeetingDetection::Auto, t0 + 6s);
  ASSERT_EQ(d.does, Does::record);
  EXPECT_EQ(d.app->name, "Firefox");
}

TEST(MeetingTick, StopsAfterTenSecondsWithoutTheApplicationAndFollowsItMeanwhile) {
  Inner in;
  listed(in, "zoom", t0, 42);
  RunningMeeting running{"r1", MeetingApp::identify("zoom")};
  auto d = meeting::decide(in, running, MeetingDetection::Auto, t0 + 5s);
  EXPECT_EQ(d.does, Does::follow);
  EXPECT_EQ(d.pid, 42);
  meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 6s);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 7s).does, Does::nothing);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 16s).does, Does::nothing) << "absent 9 s";
  meeting::apply_line(in, R"({"inputs":[{"pid":43,"bundle":"zoom"}]})", 1, t0 + 16500ms);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 17s).does, Does::follow);
  meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 17500ms);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 18s).does, Does::nothing);
  d = meeting::decide(in, running, MeetingDetection::Auto, t0 + 28s);
  EXPECT_EQ(d.does, Does::stop) << "absent 10 s";
  EXPECT_EQ(d.recording_id, "r1");
  listed(in, "zoom", t0 + 29s);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, t0 + 32s).does, Does::record)
      << "a stop by detection is not a stop by hand";
}

TEST(MeetingTick, AMeetingStoppedByHandCountsAsNotNow) {
  for (auto mode : {MeetingDetection::Ask, MeetingDetection::Auto}) {
    Inner in;
    listed(in, "zoom", t0);
    RunningMeeting running{"r1", MeetingApp::identify("zoom")};
    ASSERT_EQ(meeting::decide(in, running, mode, t0 + 4s).does, Does::follow);
    EXPECT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 5s).does, Does::nothing) << settings::name(mode);
    EXPECT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 60s).does, Does::nothing) << settings::name(mode);
    meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 61s);
    listed(in, "zoom", t0 + 62s);
    EXPECT_NE(meeting::decide(in, std::nullopt, mode, t0 + 65s).does, Does::nothing) << settings::name(mode);
  }
}

TEST(MeetingTick, FailedStartsBackOff) {
  Inner in;
  listed(in, "zoom", t0);
  auto at = t0 + 3s;
  ASSERT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at).does, Does::record);
  // Waits of 5, 10, 20 s between tries.
  for (auto wait : {5s, 10s, 20s}) {
    meeting::start_failed(in, "us.zoom.xos", at);
    EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at + 1s).does, Does::nothing);
    EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at + wait - 1ms).does, Does::nothing);
    at += wait;
    EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at).does, Does::record) << wait.count();
  }
  for (int i = 0; i < 20; ++i) meeting::start_failed(in, "us.zoom.xos", at);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at + 5min).does, Does::record)
      << "the wait stops growing at five minutes";
  meeting::apply_line(in, R"({"inputs":[]})", 1, at);
  EXPECT_TRUE(in.failures.empty()) << "failures are forgotten with the listing";
}

TEST(MeetingPromptWindow, SitsTwelvePointsInsideTheTopRightOfTheRightWorkArea) {
  platform::Monitor primary{"a", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2.0, true};
  platform::Monitor right{"b", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1040}, 1.0, false};
  struct Case {
    std::vector<platform::Monitor> monitors;
    std::optional<std::pair<double, double>> pointer;
    std::optional<std::pair<double, double>> at;
  } cases[] = {
      {{primary, right}, std::nullopt, std::pair{1048.0, 37.0}},
      {{primary, right}, std::pair{2000.0, 500.0}, std::pair{2968.0, 12.0}},
      {{right, primary}, std::pair{5000.0, 5000.0}, std::pair{1048.0, 37.0}},
      {{right}, std::nullopt, std::nullopt},
      {{}, std::pair{1.0, 1.0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting::prompt_position(c.monitors, c.pointer, 380), c.at);
}

TEST(MeetingPromptWindow, ShowPlacesNamesAndShowsWithoutFocusAndHideHides) {
  platform::fake::FakeApp app;
  app.set_monitors({{"a", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1.0, true}});
  auto* w = static_cast<platform::fake::FakeWindow*>(app.window("meeting-prompt"));
  ASSERT_NE(w, nullptr);
  w->set_size(380, 64);
  meeting::show_prompt(app, *MeetingApp::identify("zoom"));
  meeting::hide_prompt(app);
  app.flush();
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"size:380,64", "position:1048,37", "show", "hide"}));
  auto events = app.events_named("meeting-prompt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "meeting-prompt");
  EXPECT_EQ(events[0].payload.dump(), R"({"bundle":"us.zoom.xos","name":"Zoom"})");
}

}  // namespace
