/*
 * Drives the input controller against a fake client and fake timers, so each key, pause and focus
 * change happens exactly when a test says so. Tests put live text in with mark, disturb it with
 * keys, commits or focus changes, then compare three things: what the client shows or holds, what
 * was broadcast, and what written() still remembers. The recurring question is who puts the text
 * into the field: the controller, the toolkit, or the main program by typing.
 */
#include "input_controller.hpp"

#include <gtest/gtest.h>

#include "platform/client/fake/fake_client.hpp"

namespace mivona_ime {
namespace {

using fake::FakeClient;
using fake::FakeTimers;

// The controller is built on references to the client and timers, so c is declared last and
// destroyed first. A test that changes key_events_only has to call make() again, since the set is
// given at construction.
struct Controller : ::testing::Test {
  FakeClient client;
  FakeTimers timers;
  std::vector<Json> sent;
  std::set<std::string> key_events_only;
  std::unique_ptr<InputController> c;
  void SetUp() override { make(); }
  void make() {
    c = std::make_unique<InputController>(client, timers, [this](const Json& m) { sent.push_back(m); },
                                          key_events_only);
  }
  static KeyPress key(std::string chars, unsigned code = 38) {
    KeyPress k;
    k.code = code;
    k.chars = std::move(chars);
    return k;
  }
};

TEST_F(Controller, LeadSpaceFollowsTheCharacterBeforeTheCaret) {
  struct Case {
    // A space is expected only between a word character and a word: 'o' then "world" gives "
    // world", while an opening bracket, quote, slash, space or newline before the caret, or a
    // comma at the start of the text, gives none.
    std::optional<char32_t> before;
    std::string text, shown;
  } cases[] = {
      {U'o', "world", " world"},  {U' ', "world", "world"}, {U'(', "world", "world"},
      {U'\u201C', "world", "world"}, {U'/', "world", "world"}, {U'o', ", then", ", then"},
      {std::nullopt, "world", "world"},  // the start of the field, or a client that doesn't tell
      {U'\n', "world", "world"},
  };
  for (const Case& k : cases) {
    // Each row needs a new client and controller, because the lead is settled at a composition's
    // first mark and would otherwise carry over.
    client = FakeClient{};
    client.before = k.before;
    make();
    (void)c->mark(k.text);
    EXPECT_EQ(client.preedit, k.shown) << k.text;
    (void)c->mark(k.text + "!");
    EXPECT_EQ(client.preedit, k.shown + "!") << "the lead stays for the composition";
  }
}

TEST_F(Controller, KeyDuringLiveTextLocksItInOnceAndTheNextMarkTellsWhatWasWritten) {
  // The outer optional is filled because this is the first mark of a composition; the inner one is
  // empty because nothing is known to have been written before it.
  EXPECT_EQ(c->mark("hello"), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  c->handle(key("x", 53));
  // The fake's field gets only what the controller commits. The "x" goes to the application by
  // itself, so it shows up in the written record below ("hellox") but not here.
  EXPECT_EQ(client.field, "hello");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"event", "checkpoint"}, {"reason", "key 53"}, {"client", "gtk3-im:gedit"}}));
  EXPECT_EQ(sent[1], (Json{{"event", "typing"}, {"typing", true}}));
  auto answer = c->mark("more");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "hellox");
  EXPECT_FALSE(c->mark("more words")) << "only the first mark of a composition answers";
}

TEST_F(Controller, WrittenTextFollowsTheKeysItCanAndForgetsOnTheOthers) {
  auto shortcut = key("v");
  shortcut.shortcut = true;
  auto erase = key("\b", 22);
  erase.erase = true;
  struct Case {
    const char* name;
    KeyPress press;
    // What written() holds after "hi" and the key; nullopt means the record was dropped. Return is
    // recorded as "\n" although the key delivers "\r".
    std::optional<std::string> written;
  } cases[] = {
      {"letter", key("a"), "hia"},
      {"erase", erase, "h"},
      {"return", key("\r", 36), "hi\n"},
      {"control-v", shortcut, std::nullopt},
      {"arrow", key("", 113), std::nullopt},
      {"escape", key("\x1b", 9), std::nullopt},
  };
  for (const Case& k : cases) {
    sent.clear();
    make();
    (void)c->mark("hi");
    c->handle(k.press);
    EXPECT_EQ(c->written(), k.written) << k.name;
  }
}

TEST_F(Controller, KeysWithoutLockedInTextAreNotRecordedAndModifiersAloneChangeNothing) {
  c->handle(key("a"));
  EXPECT_EQ(c->written(), std::nullopt);
  sent.clear();
  (void)c->mark("hi");
  KeyPress shift = key("");
  shift.modifier = true;
  c->handle(shift);
  EXPECT_EQ(client.preedit, "hi");
  EXPECT_TRUE(sent.empty());
}

TEST_F(Controller, PasswordFieldRecordsNoKeysAndSendsNothing) {
  client.private_field = true;
  c->handle(key("s"));
  c->handle(key("3"));
  EXPECT_TRUE(sent.empty());
  // With no timer pending, not even a later "typing stopped" can give away that keys were pressed.
  EXPECT_TRUE(timers.pending.empty());
  EXPECT_EQ(c->written(), std::nullopt);
}

TEST_F(Controller, TypingEndsOnceAfterThePauseOrAtOnceWhenTheFocusLeaves) {
  c->handle(key("a"));
  c->handle(key("b"));
  // Two keys made a single "typing": true. The first firing ends it, and the second finds nothing
  // left to end.
  timers.fire_all();
  timers.fire_all();
  std::vector<Json> typing;
  for (auto& m : sent) typing.push_back(m["typing"]);
  EXPECT_EQ(typing, (std::vector<Json>{true, false}));

  sent.clear();
  c->handle(key("c"));
  c->deactivate(true);
  // deactivate has already sent the "typing": false, so a late timer must not send another.
  timers.fire_all();
  EXPECT_EQ(sent, (std::vector<Json>{Json{{"event", "typing"}, {"typing", true}},
                                     Json{{"event", "typing"}, {"typing", false}}}));
}

TEST_F(Controller, FocusLeavingKeepsTheToolkitsOwnCommitAndAnnouncesIt) {
  (void)c->mark("live");
  c->deactivate(true);
  EXPECT_EQ(client.field, "") << "the toolkit commits the preedit itself on focus out";
  EXPECT_EQ(sent.at(0)["reason"], "focus moved");
  EXPECT_EQ(c->written(), std::nullopt) << "the focus change forgets what was written";
  (void)c->mark("again");
  // Given false, where the focus change above passed true, the controller commits the live text
  // through the client itself, so the field does receive "again".
  c->composition_ended(false);
  EXPECT_EQ(client.field, "again");
  EXPECT_EQ(sent.back()["reason"], "the app finished composition");
}

TEST_F(Controller, CommitDeliversTheTextOnce) {
  client.before = U'o';
  EXPECT_EQ(c->commit("plain"), std::nullopt);
  EXPECT_EQ(client.field, " plain");
  client.journal.clear();
  (void)c->mark("live");
  EXPECT_EQ(c->commit("final"), std::nullopt);
  // The preedit is emptied before the commit goes out, so the field doesn't hold the words twice,
  // and the final text gets the same leading space as the live text.
  EXPECT_EQ(client.journal, (std::vector<std::string>{"preedit  live", "preedit ", "commit  final"}));
  EXPECT_EQ(client.preedit, "");
}

// After live text, a field that tells its text and hasn't shown the commit after three 30 ms
// spells of the loop gets the text typed by the main program instead: it comes back, once.
TEST_F(Controller, CommitAfterLiveTextThatTheFieldDoesNotShowComesBackForTyping) {
  struct Case {
    const char* name;
    bool live, reports, ignores;
    int shows_after_spells;  // -1: never (while ignoring)
    std::optional<std::string> back;
    int spins;
  } cases[] = {
      {"taken at once", true, true, false, 0, std::nullopt, 0},
      {"ignored", true, true, true, -1, std::string(" final"), 3},
      {"shown after a spell", true, true, true, 1, std::nullopt, 1},
      {"shown in the last spell", true, true, true, 3, std::nullopt, 3},
      {"a field that tells nothing", true, false, true, -1, std::nullopt, 0},
      {"no live text before", false, true, true, -1, std::nullopt, 0},
  };
  for (const Case& k : cases) {
    client = FakeClient{};
    client.before = U'o';
    client.reports = k.reports;
    client.ignores_commits = k.ignores;
    int spins = 0;
    client.on_spin = [&] {
      // Counts the loop's spells and ends the ignoring on the chosen one. The row with 3 shows
      // that a commit appearing in the last spell still counts as taken; -1 is never reached.
      if (++spins == k.shows_after_spells) client.ignores_commits = false;
    };
    make();
    if (k.live) (void)c->mark("fin");
    EXPECT_EQ(c->commit("final"), k.back) << k.name;
    EXPECT_EQ(spins, k.spins) << k.name;
    EXPECT_EQ(client.preedit, "") << k.name;
    EXPECT_EQ(c->marked(), "") << k.name;
  }
}

// The field may go away while the loop runs (its window closed): the commit ends without
// touching the controller that went with it.
TEST_F(Controller, CommitEndsQuietlyWhenTheFieldGoesAwayDuringItsWait) {
  client.ignores_commits = true;
  // Destroys the controller from inside its own commit call, as a closing window would.
  client.on_spin = [this] { c.reset(); };
  (void)c->mark("live");
  InputController* raw = c.get();
  EXPECT_EQ(raw->commit("final"), std::nullopt);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Controller, KeyEventsOnlyClientGetsTheTextBackEvenWhenEmpty) {
  key_events_only = {"gtk3-im:gedit"};
  make();
  client.before = U'o';
  (void)c->mark("live");
  // A filled optional means the main program has to type the text, nullopt that it has nothing to
  // do. The empty commit must therefore come back as "", and without a leading space.
  EXPECT_EQ(c->commit("final"), std::optional<std::string>(" final"));
  EXPECT_EQ(c->commit(""), std::optional<std::string>(""));
  EXPECT_EQ(client.field, "");
  EXPECT_EQ(client.preedit, "");
}

}  // namespace
}  // namespace mivona_ime
