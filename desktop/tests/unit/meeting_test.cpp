/*
 * Checks how the microphone-use lines of a monitor become decisions to prompt for, record, follow
 * or stop a meeting. The pure tests feed lines through apply_line into an Inner, then call decide
 * with instants they make up; Inner carries listings, prompt, not-now marks, failures and start
 * state from one call to the next, so the order of calls within a test matters. The window tests
 * look at what a fake window recorded. The Detection tests run the same logic through
 * meeting::tick with real recording sessions on fakes and a hand-moved clock.
 */
#include "core/meeting.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/pipeline.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "protocol/example.hpp"
#include "stores_support.hpp"

namespace {

using namespace std::chrono_literals;
using meeting::Decision;
using meeting::Inner;
using meeting::MeetingApp;
using meeting::RunningMeeting;
using settings::MeetingDetection;
using Does = Decision::Does;

// A value-initialized instant serves as time zero; the pure tests pass t0 plus an offset wherever
// a time is needed, so they neither sleep nor read a clock.
const meeting::Instant t0{};

// Matching is case-sensitive and goes by whole identities: a ".helper" suffix still finds Chrome,
// but "Chromex" and "zoomer" share only a prefix with a known name and find nothing. Several
// identities may lead to one bundle, as "zoom" and "us.zoom.Zoom" both do.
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
    // A null bundle marks a row that must not match; the loop moves on before the null name could
    // be compared.
    if (!c.bundle) {
      EXPECT_FALSE(found) << c.id;
      continue;
    }
    ASSERT_TRUE(found) << c.id;
    EXPECT_EQ(found->bundle, c.bundle) << c.id;
    EXPECT_EQ(found->name, c.name) << c.id;
    // The identity is the input as given, while the bundle is the common key: "zoom" yields bundle
    // "us.zoom.xos" and identity "zoom".
    EXPECT_EQ(found->identity, c.id) << "the recording keeps what the helper reported";
  }
  // The JSON form carries bundle and name only; the reported identity stays out of it.
  EXPECT_EQ(meeting::to_json(*MeetingApp::identify("zoom")).dump(), R"({"bundle":"us.zoom.xos","name":"Zoom"})");
}

TEST(MeetingMonitorLines, KeepFirstSinceAndPidAndDropOwnProcessAndUnknowns) {
  // The 99 passed after the line is the program's own pid, so the firefox element is dropped
  // although its name is known. "parecord" matches no application and a numeric bundle is ignored,
  // which leaves the two zoom elements to share one entry.
  Inner in;
  meeting::apply_line(in, R"({"inputs":[{"pid":7,"bundle":"zoom"},{"pid":99,"bundle":"firefox"},)"
                          R"({"pid":8,"bundle":"zoom"},{"pid":5,"bundle":"parecord"},{"bundle":3}]})",
                      99, t0);
  ASSERT_EQ(in.apps.size(), 1u);
  EXPECT_EQ(in.apps.at("us.zoom.xos").pid, 8) << "a new entry carries the later element's pid";
  // Within one line the later duplicate sets the pid (8, not 7), but a later line doesn't touch an
  // entry that exists: pid 9 is ignored and since stays t0, so the time already spent on the
  // microphone isn't lost.
  meeting::apply_line(in, R"({"inputs":[{"pid":9,"bundle":"zoom"}]})", 99, t0 + 5s);
  EXPECT_EQ(in.apps.at("us.zoom.xos").pid, 8);
  EXPECT_EQ(in.apps.at("us.zoom.xos").since, t0);
  // A line that doesn't parse leaves the listing alone, whereas valid JSON whose "inputs" isn't an
  // array, as two steps further down, counts as an empty listing.
  meeting::apply_line(in, "not json", 99, t0 + 6s);
  EXPECT_EQ(in.apps.size(), 1u);
  in.not_now.insert("us.zoom.xos");
  meeting::apply_line(in, R"({"inputs":"nope"})", 99, t0 + 7s);
  EXPECT_TRUE(in.apps.empty());
  EXPECT_TRUE(in.not_now.empty()) << "the not-now mark leaves with the application";
}

// The monitor's lines as the audio helper writes them (desktop/protocol/audio-monitor.json,
// read by the helper's tests too): the meeting applications each lists, with pid and mute.
TEST(MeetingMonitorLines, TheProtocolExamplesListTheirApplications) {
  using Listed = std::tuple<std::string, int32_t, bool>;  // bundle, pid, muted
  const std::map<std::string, std::vector<Listed>> cases = {
      {"nothingRecords", {}},
      {"aCall", {{"org.mozilla.firefox", 5150, false}, {"us.zoom.xos", 4242, false}}},
      {"aMutedCall", {{"us.zoom.xos", 4242, true}}},
      {"aStreamWithoutPidOrName", {}},
  };
  const mivona::Json file = protocol_example::read("audio-monitor.json");
  // The count is compared first so that an example added to the protocol file fails here until its
  // expected listing is written down.
  ASSERT_EQ(file.size(), cases.size()) << "every example is read here";
  for (const auto& [name, listed] : cases) {
    Inner in;
    // Own pid 1 matches none of the expected pids, so no application is dropped as the program
    // itself.
    meeting::apply_line(in, protocol_example::line(file[name]), 1, t0);
    // The vectors are compared element by element, so a row has to name its applications in the
    // order the listing yields them: org.mozilla.firefox before us.zoom.xos.
    std::vector<Listed> got;
    for (const auto& [bundle, e] : in.apps) got.emplace_back(bundle, e.pid, e.muted);
    EXPECT_EQ(got, listed) << name;
  }
}

TEST(MeetingMonitorLines, AMonitorThatEndsForgetsItsLastList) {
  Inner in;
  meeting::apply_line(in, R"({"inputs":[{"pid":7,"bundle":"zoom"}]})", 1, t0);
  in.not_now.insert("us.zoom.xos");
  meeting::monitor_ended(in);
  EXPECT_TRUE(in.apps.empty());
  EXPECT_TRUE(in.not_now.empty());
  RunningMeeting running{"r1", MeetingApp::identify("zoom")};
  // This first look without the application only starts the count of its absence; the second, ten
  // seconds later, reaches the limit and stops.
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 10s).does, Does::nothing);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 20s).does, Does::stop)
      << "the meeting stops by itself once the monitor is gone";
}

// Puts an entry straight into the listing, past apply_line, so a test can choose since freely. The
// id must be one identify knows, because the result is dereferenced unchecked, and emplace leaves
// an entry that is already there as it was.
void listed(Inner& in, const char* id, meeting::Instant since, int32_t pid = 7) {
  auto app = *MeetingApp::identify(id);
  in.apps.emplace(app.bundle, meeting::Entry{app, since, pid});
}

// The three-second limit is inclusive: 2999 ms does nothing and 3 s acts. Off stays quiet even
// after a minute.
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
    // decide changes its Inner: along with returning show_prompt it stores the pending prompt,
    // which take_answer later consumes.
    EXPECT_EQ(in.prompt.has_value(), c.does == Does::show_prompt);
  }
}

TEST(MeetingTick, PromptShowsOnceAndNotNowHoldsUntilTheApplicationLetsGo) {
  Inner in;
  listed(in, "zoom", t0);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 3s).does, Does::show_prompt);
  // Firefox has been listed for 9 s at the next decision, well past the limit, so the pending Zoom
  // prompt is the only thing holding it back.
  listed(in, "firefox", t0 + 1s);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 10s).does, Does::nothing)
      << "no second prompt while one shows";
  // Answering false clears the prompt, returns the application it was about and marks it not-now.
  // That is why the next decision passes over Zoom, though it was listed earlier, and asks about
  // Firefox.
  auto taken = meeting::take_answer(in, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name, "Zoom");
  auto d = meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 11s);
  EXPECT_EQ(d.does, Does::show_prompt);
  EXPECT_EQ(d.app->name, "Firefox");
  ASSERT_TRUE(meeting::take_answer(in, false));
  EXPECT_FALSE(meeting::take_answer(in, true)) << "an answered prompt has nothing more to answer";
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 20s).does, Does::nothing);
  // The empty listing removes both not-now marks with their entries. Zoom then gets a new since of
  // t0 + 22 s, so it is due again at exactly t0 + 25 s.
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
  // The prompt goes away at the next decision, not when the line arrives: apply_line only empties
  // the listing, and decide notices that the prompted application is gone.
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 5s).does, Does::hide_prompt);
  EXPECT_FALSE(in.prompt);

  listed(in, "zoom", t0 + 5s);
  ASSERT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Ask, t0 + 8s).does, Does::show_prompt);
  // Here the withdrawal travels in hide_prompt_first, because does is kept for what happens to the
  // running meeting; a caller has to look at both.
  auto d = meeting::decide(in, RunningMeeting{"r1", std::nullopt}, MeetingDetection::Ask, t0 + 9s);
  EXPECT_TRUE(d.hide_prompt_first);
  EXPECT_EQ(d.does, Does::nothing) << "a meeting without an application is not followed";
}

// Both ways into a start are covered: in Ask mode the accepted prompt marks the application as
// starting, in Auto mode the record decision itself does. Without the mark, each tick before the
// recording runs would ask or start once more.
TEST(MeetingTick, AnApplicationBeingStartedIsNeitherPromptedNorStartedAgain) {
  for (auto mode : {MeetingDetection::Ask, MeetingDetection::Auto}) {
    Inner in;
    listed(in, "zoom", t0);
    if (mode == MeetingDetection::Ask) {
      ASSERT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 3s).does, Does::show_prompt);
      ASSERT_TRUE(meeting::take_answer(in, true));
    } else {
      ASSERT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 3s).does, Does::record);
    }
    // The recording doesn't run yet: its start waits for the microphone and the tap.
    EXPECT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 4s).does, Does::nothing) << settings::name(mode);
    EXPECT_FALSE(in.prompt) << settings::name(mode);
    // A start that fails has to be reported through start_failed, since that is what clears the
    // mark and lets a later try happen.
    meeting::start_failed(in, "us.zoom.xos", t0 + 4s);
    EXPECT_FALSE(in.starting) << "a failed start has ended";
  }
}

// At t0 + 6 s both are past the limit, Zoom with 4 s and Firefox with 6 s, so the earlier since
// has to settle it, not the order of insertion.
TEST(MeetingTick, TwoApplicationsPickTheEarliestListed) {
  Inner in;
  listed(in, "zoom", t0 + 2s);     // sorts first by key
  listed(in, "firefox", t0);       // listed earlier
  auto d = meeting::decide(in, std::nullopt, MeetingDetection::Auto, t0 + 6s);
  ASSERT_EQ(d.does, Does::record);
  EXPECT_EQ(d.app->name, "Firefox");
}

// Absence counts from the first decision that misses the application, not from the line that
// dropped it. The line comes at 6 s and the first miss at 7 s, so 16 s is only nine seconds of
// absence; counted from the line it would already be ten.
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
  // Coming back, even briefly, resets the count: the next absence starts at the 18 s decision and
  // ends the meeting at 28 s.
  meeting::apply_line(in, R"({"inputs":[{"pid":43,"bundle":"zoom"}]})", 1, t0 + 16500ms);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 17s).does, Does::follow);
  meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 17500ms);
  EXPECT_EQ(meeting::decide(in, running, MeetingDetection::Auto, t0 + 18s).does, Does::nothing);
  d = meeting::decide(in, running, MeetingDetection::Auto, t0 + 28s);
  EXPECT_EQ(d.does, Does::stop) << "absent 10 s";
  EXPECT_EQ(d.recording_id, "r1");
  // Zoom is due three seconds after it is listed again, which shows that a stop by detection left
  // no not-now mark.
  listed(in, "zoom", t0 + 29s);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, t0 + 32s).does, Does::record)
      << "a stop by detection is not a stop by hand";
}

TEST(MeetingTick, AMeetingStoppedByHandCountsAsNotNow) {
  for (auto mode : {MeetingDetection::Ask, MeetingDetection::Auto}) {
    Inner in;
    listed(in, "zoom", t0);
    RunningMeeting running{"r1", MeetingApp::identify("zoom")};
    // This decision lets the state learn that Zoom's meeting runs. When the next one is told of no
    // running meeting, though detection never asked for a stop, it takes the meeting as stopped by
    // hand.
    ASSERT_EQ(meeting::decide(in, running, mode, t0 + 4s).does, Does::follow);
    EXPECT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 5s).does, Does::nothing) << settings::name(mode);
    EXPECT_EQ(meeting::decide(in, std::nullopt, mode, t0 + 60s).does, Does::nothing) << settings::name(mode);
    // The empty line drops the listing and its mark together, so the entry added next starts fresh
    // and is due at 65 s. The check is for anything but nothing because Ask would prompt where
    // Auto would record.
    meeting::apply_line(in, R"({"inputs":[]})", 1, t0 + 61s);
    listed(in, "zoom", t0 + 62s);
    EXPECT_NE(meeting::decide(in, std::nullopt, mode, t0 + 65s).does, Does::nothing) << settings::name(mode);
  }
}

// Each failure doubles the wait, measured from the instant given to start_failed: tries fall at 3,
// 8, 18 and 38 s. Every record decision opens a new start, which the start_failed at the top of
// the next round closes.
TEST(MeetingTick, FailedStartsBackOff) {
  Inner in;
  listed(in, "zoom", t0);
  auto at = t0 + 3s;
  ASSERT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at).does, Does::record);
  // Waits of 5, 10, 20 s between tries.
  for (auto wait : {5s, 10s, 20s}) {
    meeting::start_failed(in, "us.zoom.xos", at);
    EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at + 1s).does, Does::nothing);
    // One millisecond short of the wait still does nothing, so the limit is exact and inclusive.
    EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at + wait - 1ms).does, Does::nothing);
    at += wait;
    EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at).does, Does::record) << wait.count();
  }
  // Twenty more failures on top of three would double the wait far beyond any useful length; the
  // cap keeps it at five minutes.
  for (int i = 0; i < 20; ++i) meeting::start_failed(in, "us.zoom.xos", at);
  EXPECT_EQ(meeting::decide(in, std::nullopt, MeetingDetection::Auto, at + 5min).does, Does::record)
      << "the wait stops growing at five minutes";
  meeting::apply_line(in, R"({"inputs":[]})", 1, at);
  EXPECT_TRUE(in.failures.empty()) << "failures are forgotten with the listing";
}

// An empty reading means the mute state couldn't be read. After a true, two empty readings leave
// the flag alone and the third clears it; a new true or false starts the count over, so the two
// empty readings after the false change nothing either.
TEST(MeetingTick, AMuteFlagWhoseReaderLostItsAnswerIsClearedAfterThreeReadings) {
  Inner in;
  struct Step {
    std::optional<bool> reading;
    std::optional<bool> becomes;  // none: the flag stays as it is
  } steps[] = {
      {true, true},  {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {std::nullopt, false},
      {std::nullopt, false}, {true, true}, {std::nullopt, std::nullopt}, {false, false},
      {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {true, true},
  };
  int n = 0;
  for (const auto& s : steps) EXPECT_EQ(meeting::mute_after(in, s.reading), s.becomes) << "step " << n++;
}

TEST(MeetingMonitorLines, TheStreamMuteFollowsEachLineWhileSinceAndPidStay) {
  Inner in;
  meeting::apply_line(in, R"({"inputs":[{"pid":7,"bundle":"zoom"}]})", 1, t0);
  EXPECT_FALSE(in.apps.at("us.zoom.xos").muted);
  // Unlike since and pid, the mute is taken from every line: pid 8 is ignored here while muted is
  // taken over.
  meeting::apply_line(in, R"({"inputs":[{"pid":8,"bundle":"zoom","muted":true}]})", 1, t0 + 2s);
  EXPECT_TRUE(in.apps.at("us.zoom.xos").muted);
  EXPECT_EQ(in.apps.at("us.zoom.xos").pid, 7);
  EXPECT_EQ(in.apps.at("us.zoom.xos").since, t0);
  meeting::apply_line(in, R"({"inputs":[{"pid":7,"bundle":"zoom","muted":"yes"}]})", 1, t0 + 3s);
  EXPECT_FALSE(in.apps.at("us.zoom.xos").muted) << "only a boolean true mutes";
}

// With a 380-wide window, x is 1440 - 380 - 12 = 1048 and y is 25 + 12 = 37, measured from the
// work area, so the 25 points above it stay free. The primary monitor is found by its flag, not
// its place in the list, and its scale of 2.0 doesn't enter the sum. Without a primary there is no
// position.
TEST(MeetingPromptWindow, SitsTwelvePointsInsideTheTopRightOfThePrimaryWorkArea) {
  platform::Monitor primary{"a", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2.0, true};
  platform::Monitor right{"b", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1040}, 1.0, false};
  struct Case {
    std::vector<platform::Monitor> monitors;
    std::optional<std::pair<double, double>> at;
  } cases[] = {
      {{primary, right}, std::pair{1048.0, 37.0}},
      {{right, primary}, std::pair{1048.0, 37.0}},
      {{right}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting::prompt_position(c.monitors, 380), c.at);
}

TEST(MeetingPromptWindow, ShowPlacesNamesAndShowsWithoutFocusAndHideHides) {
  platform::fake::FakeApp app;
  app.set_monitors({{"a", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1.0, true}});
  auto* w = static_cast<platform::fake::FakeWindow*>(app.window("meeting-prompt"));
  ASSERT_NE(w, nullptr);
  // The size is set first because the position depends on the window's width; the fake records
  // this call too, hence the leading "size:380,64" in the expected list.
  w->set_size(380, 64);
  meeting::show_prompt(app, *MeetingApp::identify("zoom"));
  meeting::hide_prompt(app);
  app.flush();
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"size:380,64", "position:1048,37", "show inactive", "hide"}));
  // Only showing sends an event, addressed to the prompt window itself; hiding adds none.
  auto events = app.events_named("meeting-prompt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "meeting-prompt");
  EXPECT_EQ(events[0].payload.dump(), R"({"bundle":"us.zoom.xos","name":"Zoom"})");
}

TEST(MeetingPromptWindow, StaysOnThePrimaryMonitorWhereverThePointerIs) {
  platform::fake::FakeApp app;
  app.set_monitors({{"a", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1.0, true},
                    {"b", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1040}, 1.0, false}});
  // x = 2000 lies on the second monitor, which spans 1440 to 3360, yet the position is the same as
  // with one monitor.
  app.set_pointer(platform::Point{2000.0, 500.0});
  auto* w = static_cast<platform::fake::FakeWindow*>(app.window("meeting-prompt"));
  w->set_size(380, 64);
  meeting::show_prompt(app, *MeetingApp::identify("zoom"));
  app.flush();
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"size:380,64", "position:1048,37", "show inactive"}));
}

// Detection as the program runs it, one tick at a time: the real recordings module on the
// fake microphone and engine page, the monitor's lines handed in, time moved by hand.
struct Detection {
  // Declared first because app is built from its path, and therefore destroyed last, after
  // everything that may still use the directory.
  stores_test::TempDir data;
  platform::fake::FakeApp app{platform::Paths{data.path(), {}, {}, {}}};
  // One clock is shared by recordings, sessions and meetings, so a single advance moves them all
  // together.
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  std::shared_ptr<meeting::Meetings> meetings = std::make_shared<meeting::Meetings>(clock);
  std::shared_ptr<platform::fake::FakeChannel> engine = std::make_shared<platform::fake::FakeChannel>();
  platform::fake::Fakes fakes;

  // The states are managed before the engine page is attached, since attaching works on the app's
  // pipeline. Without attach, every recording start fails, which the back-off test relies on.
  explicit Detection(MeetingDetection mode, bool attach = true) {
    fakes = platform::fake::install_fakes(app);
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
    app.manage(std::make_shared<pipeline::Pipeline>());
    app.manage(meetings);
    if (attach) pipeline::attach(app, engine);
    clock->release();  // the tap's start check doesn't wait
    EXPECT_TRUE(settings::update(app, [&](settings::Settings& s) { s.meeting_detection = mode; }));
  }
  // A test may end with a recording still running; it is stopped here while the app, the clock and
  // the directory still exist.
  ~Detection() {
    recording_sessions::stop_all(app);
    app.flush();
  }

  // Stands in for the monitor's reader: it takes the lock that guards inner and stamps the line
  // with the fake clock's present time. Own pid 1 differs from the 42 the tests use.
  void line(std::string_view text) {
    std::lock_guard l(meetings->lock);
    meeting::apply_line(meetings->inner, text, 1, clock->now());
  }
  // Time moves first, then one tick runs, then the app's queued work is finished, so a test sees
  // the full effect of the tick. Skipping ahead in one step gives one decision, not one per
  // second.
  void tick_after(std::chrono::milliseconds d) {
    clock->advance(d);
    meeting::tick(app);
    app.flush();
  }
  std::optional<recordings::RecordingInfo> running() { return recording_sessions::active(app, recordings::Kind::meeting); }
  // Counts the prompts ever shown, not whether one is visible now.
  size_t prompts() { return app.events_named("meeting-prompt").size(); }
  // Whether a running recording leaves the user out because the call shows them muted.
  bool call_muted() {
    // The list is read under its own mutex, and a session may have no mute flag at all, so the
    // pointer is tested before it is loaded.
    auto& sessions = app.state<recording_sessions::Sessions>();
    std::lock_guard l(sessions.sessions_mutex);
    for (const auto& s : sessions.sessions)
      if (s.muted && s.muted->load()) return true;
    return false;
  }
};

TEST(MeetingDetection, AutoRecordsTheApplicationUnderItsIdentityAndStopsTenSecondsAfterItLetsGo) {
  Detection d(MeetingDetection::Auto);
  d.line(R"({"inputs":[{"pid":42,"bundle":"zoom"}]})");
  d.tick_after(2s);
  EXPECT_FALSE(d.running());
  d.tick_after(1s);
  auto started = d.running();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->title, "Zoom meeting");
  EXPECT_EQ(started->app, std::optional<std::string>("Zoom"));
  ASSERT_TRUE(started->source);
  // The record keeps the identity as reported, while meeting_app gives the common bundle that
  // detection compares with its listing.
  EXPECT_EQ(started->source->meeting_bundle, std::optional<std::string>("zoom")) << "what the helper reported";
  EXPECT_EQ(recording_sessions::meeting_app(d.app)->bundle, "us.zoom.xos");
  EXPECT_EQ(d.prompts(), 0u) << "auto asks nothing";

  d.line(R"({"inputs":[]})");
  // This tick is the first to miss Zoom and starts the count, so the stop comes eleven seconds
  // after the line: 1 + 9 + 1.
  d.tick_after(1s);
  d.tick_after(9s);
  EXPECT_TRUE(d.running()) << "gone for 9 s";
  d.tick_after(1s);
  EXPECT_FALSE(d.running()) << "gone for 10 s";
  // Read back from disk, to show that the stop also closed the stored record.
  auto info = recordings::load_info(d.data.path() / "recordings" / started->id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->ended_at);
}

TEST(MeetingDetection, AskPromptsAndRecordStartsTheMeetingAndASecondAnswerDoesNothing) {
  Detection d(MeetingDetection::Ask);
  d.line(R"({"inputs":[{"pid":42,"bundle":"firefox-esr"}]})");
  d.tick_after(3s);
  ASSERT_EQ(d.prompts(), 1u);
  EXPECT_EQ(d.app.events_named("meeting-prompt")[0].payload.value("name", ""), "Firefox");
  EXPECT_TRUE(d.app.window("meeting-prompt")->is_visible());
  EXPECT_FALSE(d.running());
  meeting::answer(d.app, true);
  d.app.flush();
  EXPECT_FALSE(d.app.window("meeting-prompt")->is_visible());
  auto started = d.running();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->title, "Firefox meeting");
  // The first answer consumed the prompt, so this one finds nothing to act on and the same
  // recording goes on.
  meeting::answer(d.app, true);
  EXPECT_EQ(d.running()->id, started->id);
  d.tick_after(1s);
  EXPECT_EQ(d.prompts(), 1u);
}

TEST(MeetingDetection, AMeetingStoppedByHandNeitherPromptsNorStartsAgainWhileTheApplicationStays) {
  for (auto mode : {MeetingDetection::Ask, MeetingDetection::Auto}) {
    Detection d(mode);
    d.line(R"({"inputs":[{"pid":42,"bundle":"zoom"}]})");
    // A start by hand doesn't wait for the three seconds; it still finds Zoom because the line was
    // applied just before.
    recording_sessions::toggle(d.app, recordings::Kind::meeting);  // the tray, with Zoom on the microphone
    auto started = d.running();
    ASSERT_TRUE(started) << settings::name(mode);
    EXPECT_EQ(started->title, "Zoom meeting") << "the tray takes the application holding the microphone";
    // Detection has to see the meeting running once before the stop, or it couldn't tell that
    // somebody stopped it. The five ticks afterwards go well past the three seconds a fresh
    // listing would need.
    d.tick_after(3s);
    recording_sessions::stop(d.app, started->id);
    for (int i = 0; i < 5; ++i) d.tick_after(1s);
    EXPECT_FALSE(d.running()) << settings::name(mode);
    EXPECT_EQ(d.prompts(), 0u) << settings::name(mode);
  }
}

TEST(MeetingDetection, AFailingAutomaticStartIsTriedAgainLaterAndLater) {
  Detection d(MeetingDetection::Auto, /*attach=*/false);  // no engine page: every start fails
  d.line(R"({"inputs":[{"pid":42,"bundle":"zoom"}]})");
  // Reads the count under the lock and gives 0 when no failure is stored, without adding an entry
  // to the map.
  auto failures = [&] {
    std::lock_guard l(d.meetings->lock);
    auto& f = d.meetings->inner.failures;
    return f.contains("us.zoom.xos") ? f.at("us.zoom.xos") : 0;
  };
  d.tick_after(3s);
  EXPECT_EQ(failures(), 1);
  // The first failure, at 3 s, sets a wait of 5 s: four ticks change nothing and the fifth tries
  // again. The second sets 10 s, so nine ticks pass quietly before the tenth.
  for (int i = 0; i < 4; ++i) d.tick_after(1s);
  EXPECT_EQ(failures(), 1) << "not once a second";
  d.tick_after(1s);
  EXPECT_EQ(failures(), 2);
  for (int i = 0; i < 9; ++i) d.tick_after(1s);
  EXPECT_EQ(failures(), 2);
  d.tick_after(1s);
  EXPECT_EQ(failures(), 3);
  EXPECT_FALSE(d.running());
}

TEST(MeetingDetection, TheCallsMuteComesFromItsWindowElseFromItsMicrophoneStream) {
  Detection d(MeetingDetection::Auto);
  d.line(R"({"inputs":[{"pid":42,"bundle":"zoom"}]})");
  d.tick_after(3s);
  ASSERT_TRUE(d.running());
  d.tick_after(1s);
  EXPECT_FALSE(d.call_muted());
  d.line(R"({"inputs":[{"pid":42,"bundle":"zoom","muted":true}]})");
  d.tick_after(1s);
  EXPECT_TRUE(d.call_muted()) << "the stream is muted";
  d.line(R"({"inputs":[{"pid":42,"bundle":"zoom"}]})");
  d.tick_after(1s);
  EXPECT_FALSE(d.call_muted());

  // A call window that says so wins over the stream.
  using platform::accessibility::Role;
  using platform::accessibility::fake::FakeElement;
  // The tree is the application with pid 42, its window, a menu bar, a "Meeting" item, its menu
  // and an entry "Unmute Audio". An offer to unmute means the user is muted now. The last line
  // left the stream unmuted, so a true result can only come from the window.
  auto& tree = *d.fakes.accessibility;
  auto root = tree.add(FakeElement{.role = Role::application, .pid = 42});
  auto window = tree.add(FakeElement{.role = Role::window}, root);
  auto bar = tree.add(FakeElement{.role = Role::menu_bar}, window);
  auto item = tree.add(FakeElement{.role = Role::menu_item, .name = "Meeting"}, bar);
  auto menu = tree.add(FakeElement{.role = Role::menu}, item);
  tree.add(FakeElement{.role = Role::menu_item, .name = "Unmute Audio"}, menu);
  d.tick_after(1s);
  EXPECT_TRUE(d.call_muted());
  auto running = d.running();
  recording_sessions::stop(d.app, running->id);
  EXPECT_FALSE(d.call_muted()) << "a stopped meeting leaves nobody muted";
}

TEST(MeetingDetection, TheCallsTreeIsCopiedOnlyWhenAskedForAndAtMostEveryFiveSeconds) {
  struct Case {
    const char* value;  // nullptr: unset
    size_t copies;
  } cases[] = {{nullptr, 0}, {"", 2}, {"1", 2}};
  // An empty value counts as set, so only an unset variable turns copying off. Six ticks a second
  // apart leave room for two copies five seconds apart, not for six.
  for (const auto& c : cases) {
    // Set before Detection is built so that its whole run sees the value. The environment belongs
    // to the process, so the variable is cleared again after the loop to keep it from other tests.
    if (c.value) ::setenv("MIVONA_CAPTURE_CALLS", c.value, 1);
    else ::unsetenv("MIVONA_CAPTURE_CALLS");
    Detection d(MeetingDetection::Auto);
    d.fakes.accessibility->add(platform::accessibility::fake::FakeElement{
        .role = platform::accessibility::Role::application, .name = "zoom", .pid = 42});
    d.line(R"({"inputs":[{"pid":42,"bundle":"zoom"}]})");
    d.tick_after(3s);
    auto started = d.running();
    ASSERT_TRUE(started);
    for (int i = 0; i < 6; ++i) d.tick_after(1s);
    std::filesystem::path calls = d.data.path() / "recordings" / started->id / "calls";
    size_t copies = 0;
    // With copying off the directory may not exist, and a directory_iterator on a missing path
    // throws.
    if (std::filesystem::exists(calls))
      for ([[maybe_unused]] auto& f : std::filesystem::directory_iterator(calls)) ++copies;
    EXPECT_EQ(copies, c.copies) << (c.value ? c.value : "unset");
  }
  ::unsetenv("MIVONA_CAPTURE_CALLS");
}

}  // namespace
