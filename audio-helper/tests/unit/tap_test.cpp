// The tap's logic on a sound server in memory: which arguments exclude which processes, which
// playing streams are captured as they come and go, how the mixer bounds their drift, and
// which failures end the tap.
#include <gtest/gtest.h>

#include "audio-helper/platform/sound/fake/fake_sound.hpp"
#include "audio-helper/tap.hpp"

namespace {

using helper::platform::sound::Player;
using helper::tap::Mixer;

// The defaults describe a running stream that belongs to a client, so a test spells out only what
// sets a stream apart. A pid of nullopt is a stream without a process id.
Player player(uint32_t index, std::optional<int64_t> pid, bool corked = false, bool from_client = true) {
  Player p;
  p.index = index;
  p.pid = pid;
  p.corked = corked;
  p.from_client = from_client;
  return p;
}

// The whole text has to be a number: one optional sign, then digits, with no spaces and nothing
// after them. The long cases sit on both sides of each limit: 2147483647 parses, while 2147483648
// gives nullopt rather than wrapping round or being clamped.
TEST(TapArguments, ProcessIdsParseAsSigned32BitDecimalOrAreDropped) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      {"45", 45},          {"+45", 45},        {"-7", -7},          {"0", 0},
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt},
      {" 12", std::nullopt}, {"1 2", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::tap::parse_pid(c.text), c.want) << '"' << c.text << '"';
}

// Three of the six arguments survive: "x" and "" aren't numbers and 3000000000 doesn't fit 32
// bits, so they drop out without an error and the others keep their order behind 100. With no
// arguments the own process is still excluded.
TEST(TapArguments, OwnProcessFirstThenParsedIdsInOrder) {
  EXPECT_EQ(helper::tap::exclusions(100, {}), std::vector<int64_t>({100}));
  EXPECT_EQ(helper::tap::exclusions(100, {"+45", "x", "", "-7", "3000000000", "12"}),
            std::vector<int64_t>({100, 45, -7, 12}));
}

// All n samples hold the same v, so the mix of several such streams is checked against a single
// sum.
std::vector<float> ramp(size_t n, float v) { return std::vector<float>(n, v); }

TEST(TapMixer, SumsStreamsAndLimitsToFullScale) {
  Mixer m(100);
  auto a = m.add(), b = m.add();
  // Second and third samples add up to 1.8 and -1.8 with b's, which the limit turns into 1.0 and
  // -1.0.
  m.push(a, std::vector<float>{0.25f, 0.9f, -0.9f, 0.1f}.data(), 4);
  m.push(b, std::vector<float>{0.25f, 0.9f, -0.9f}.data(), 3);
  // Both have had their say for three samples; the fourth waits for b.
  EXPECT_EQ(m.pull(0), std::vector<float>({0.5f, 1.0f, -1.0f}));
  // b's late sample meets the one the mixer kept from a: 0.1 - 0.1 = 0. The three samples already
  // pulled don't come out again.
  m.push(b, std::vector<float>{-0.1f}.data(), 1);
  EXPECT_EQ(m.pull(0), std::vector<float>({0.0f}));
}

// With a bound of 100, only what the running stream has beyond 100 samples goes out: exactly 100
// gives nothing, 101 gives 1 and 1000 gives 900.
TEST(TapMixer, StalledStreamHoldsTheOthersBackByTheBoundAtMost) {
  struct Case {
    size_t delivered;  // by the running stream while the other delivers nothing
    size_t out;        // samples that go out
  } cases[] = {{50, 0}, {100, 0}, {101, 1}, {1000, 900}};
  for (const auto& c : cases) {
    Mixer m(100);
    auto running = m.add();
    m.add();  // stalled
    m.push(running, ramp(c.delivered, 0.5f).data(), c.delivered);
    // With 0 as the time, the output moves on only by what was pushed; the silence test below
    // passes larger values.
    auto out = m.pull(0);
    EXPECT_EQ(out.size(), c.out) << c.delivered;
    for (float v : out) EXPECT_EQ(v, 0.5f);  // the stalled stream adds silence
  }
}

// The argument of pull() is a running total in samples, not a step: with no stream, silence goes
// out up to that total less the bound, so none at 100 and 900 at 1000.
TEST(TapMixer, SilenceKeepsTimeWhileNothingPlaysAndOutputLagsByTheBoundAtMost) {
  Mixer m(100);
  EXPECT_TRUE(m.pull(100).empty());
  EXPECT_EQ(m.pull(1000), std::vector<float>(900, 0.0f));
  EXPECT_EQ(m.emitted(), 900u);
  // A stream that starts now is mixed from where the output stands.
  auto s = m.add();
  m.push(s, ramp(10, 0.25f).data(), 10);
  // Time alone would release nothing here, as 1000 - 100 is where the output already stands. The
  // ten samples go out because the only live stream has delivered them, and no silence comes
  // before them.
  EXPECT_EQ(m.pull(1000), ramp(10, 0.25f));
}

TEST(TapMixer, EndedStreamGivesItsRestAndNoLongerHoldsOthersBack) {
  Mixer m(100);
  auto a = m.add(), b = m.add();
  m.push(a, ramp(30, 0.5f).data(), 30);
  m.push(b, ramp(10, 0.25f).data(), 10);
  // Without this the pull would stop at 10 samples to wait for b. Once b has ended, its ten
  // samples are mixed into a's first ten (0.5 + 0.25 = 0.75 up to index 9) and a goes on alone at
  // 0.5 to the 30th.
  m.end(b);  // b ends with 10 samples still to go; a is live
  auto out = m.pull(0);
  ASSERT_EQ(out.size(), 30u);
  EXPECT_EQ(out[9], 0.75f);
  EXPECT_EQ(out[10], 0.5f);
  EXPECT_EQ(m.live(), 1u);
}

// Each test gets a fresh server and one connection to it. A tap is a local of the test body, so it
// is gone before the connection it was given, and the connection, declared after the server, is
// destroyed before the fixture's hold on the server.
struct TapOnFake : ::testing::Test {
  std::shared_ptr<helper::platform::sound::fake::FakeServer> server =
      std::make_shared<helper::platform::sound::fake::FakeServer>();
  std::unique_ptr<helper::platform::sound::Connection> connection;
  void SetUp() override { connection = server->connect("test").value(); }
  // The order in which the server lists its captures isn't under test, so lists of several are
  // sorted before they are compared.
  std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(TapOnFake, CapturesPlayingClientStreamsExceptExcludedProcesses) {
  server->set_players({
      player(1, 100),                          // the main program itself: excluded
      player(2, 45),                           // excluded by argument
      player(3, 300),                          // captured
      player(4, 301, /*corked=*/true),         // paused: nothing to capture yet
      player(5, std::nullopt, false, false),   // a loopback of the server's own: its audio played elsewhere
      player(6, std::nullopt),                 // a client without a pid: not excluded
  });
  // The same list that exclusions() makes for process 100 and the argument "45".
  helper::tap::Tap tap(*connection, {100, 45});
  ASSERT_TRUE(tap.start().ok());
  EXPECT_EQ(sorted(server->capturing()), std::vector<uint32_t>({3, 6}));
}

TEST_F(TapOnFake, FollowsStreamsAsTheyStartPauseAndEnd) {
  server->set_players({player(3, 300)});
  helper::tap::Tap tap(*connection, {100});
  ASSERT_TRUE(tap.start().ok());
  // One change holds three cases: 3 pauses, 7 is new, and 8 is new but belongs to the excluded
  // process 100. A single update() has to drop the first, take up the second and leave the third.
  server->set_players({player(3, 300, /*corked=*/true), player(7, 700), player(8, 100)});
  ASSERT_TRUE(tap.update().ok());
  EXPECT_EQ(sorted(server->capturing()), std::vector<uint32_t>({7}));
  server->set_players({});
  ASSERT_TRUE(tap.update().ok());
  EXPECT_TRUE(server->capturing().empty());
}

TEST_F(TapOnFake, MixesWhatTheCapturedStreamsPlay) {
  server->set_players({player(3, 300), player(4, 400)});
  helper::tap::Tap tap(*connection, {100, 400});
  ASSERT_TRUE(tap.start().ok());
  server->play(3, ramp(160, 0.5f));
  server->play(4, ramp(160, 0.25f));  // excluded: never captured, so never heard
  // Had stream 4 been mixed in, these samples would be 0.75. Nothing is held back, since no other
  // captured stream is waited for.
  EXPECT_EQ(tap.take(0), ramp(160, 0.5f));
  tap.stop();
  EXPECT_TRUE(server->capturing().empty());
}

TEST_F(TapOnFake, CaptureThatEndsByItselfIsNotTakenUpAgainAndOthersGoOn) {
  server->set_players({player(3, 300), player(4, 400)});
  helper::tap::Tap tap(*connection, {100});
  ASSERT_TRUE(tap.start().ok());
  // Player 3 stays in the server's list, so an update that merely compared playing streams with
  // captures would start it again.
  server->end_capture(3);
  ASSERT_TRUE(tap.update().ok());
  EXPECT_EQ(server->capturing(), std::vector<uint32_t>({4}));
  // A second pass shows that the ended capture is remembered, not just skipped in the pass that
  // noticed it.
  ASSERT_TRUE(tap.update().ok());
  EXPECT_EQ(server->capturing(), std::vector<uint32_t>({4}));
}

// A start fails when every playing stream refuses, but not when one of two does, nor when there is
// nothing to capture yet.
TEST_F(TapOnFake, StartFailuresGiveTheFailureLinesMessage) {
  struct Case {
    const char* name;
    std::function<void(helper::platform::sound::fake::FakeServer&)> arrange;
    const char* want;  // "" for a start that succeeds
  } cases[] = {
      {"no output", [](auto& s) { s.set_has_output(false); }, "no output device"},
      {"can't follow", [](auto& s) { s.fail_follow(true); }, "couldn't start capturing"},
      {"every playing stream refuses",
       [](auto& s) {
         s.set_players({player(3, 300), player(4, 400)});
         s.fail_capture(3);
         s.fail_capture(4);
       },
       "couldn't start capturing"},
      {"one of two refuses",
       [](auto& s) {
         s.set_players({player(3, 300), player(4, 400)});
         s.fail_capture(3);
       },
       ""},
      {"nothing plays yet", [](auto&) {}, ""},
  };
  for (const auto& c : cases) {
    // Each case has its own server, hiding the fixture's, so the failures arranged for one don't
    // reach the next.
    auto server = std::make_shared<helper::platform::sound::fake::FakeServer>();
    c.arrange(*server);
    auto connection = server->connect("test").value();
    helper::tap::Tap tap(*connection, {100});
    auto started = tap.start();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(started.ok()) << c.name;
    } else {
      ASSERT_FALSE(started.ok()) << c.name;
      EXPECT_EQ(started.error().outer(), c.want) << c.name;
    }
  }
}

TEST_F(TapOnFake, LostServerEndsTheTap) {
  server->set_players({player(3, 300)});
  helper::tap::Tap tap(*connection, {100});
  ASSERT_TRUE(tap.start().ok());
  // Unlike the monitor, which reads a lost server as no inputs and connects again, the tap reports
  // the loss as an error from update().
  server->set_down(true);
  auto u = tap.update();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().outer(), "lost the connection to the sound server");
}

}  // namespace
