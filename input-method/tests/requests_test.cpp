/*
 * Checks the request protocol as text: lines go into handle_line, and the replies are compared
 * either as JSON or, in the last test, character for character with the shared examples. The
 * controller behind them is the real one, on a fake client whose caret, application and privacy
 * the tests change between requests. Together they fix which keys a reply carries, and also which
 * it leaves out, since whole objects are compared.
 */
#include "requests.hpp"

#include <gtest/gtest.h>

#include "platform/client/fake/fake_client.hpp"
#include "protocol/example.hpp"

namespace mivona_ime {
namespace {

// Broadcasts are dropped here; only replies matter. ask throws on an empty reply, because that
// doesn't parse, so a reply that couldn't be written fails the test. With focused false the
// request meets a null controller.
struct Requests : ::testing::Test {
  fake::FakeClient client;
  fake::FakeTimers timers;
  std::set<std::string> key_events_only;
  std::unique_ptr<InputController> c;
  void SetUp() override { make(); }
  void make() { c = std::make_unique<InputController>(client, timers, [](const Json&) {}, key_events_only); }
  Json ask(std::string_view line, bool focused = true) { return Json::parse(handle_line(line, focused ? c.get() : nullptr)); }
};

TEST_F(Requests, MalformedLinesAreBadRequestsAndTheNextLineIsServed) {
  // Covers lines that don't parse as well as valid JSON that is no request: a list, a bare string,
  // an "op" that isn't a string or is absent. handle_line turns a failed parse into a null value,
  // so both kinds end at the same shape check.
  for (const char* line : {"", "[]", "\"mark\"", "{\"op\":1}", "{\"text\":\"x\"}", "not json", "{\"op\":"})
    EXPECT_EQ(ask(line), (Json{{"ok", false}, {"error", "bad request"}})) << line;
  EXPECT_EQ(ask(R"({"op":"cancel"})"), (Json{{"ok", true}}));
}

// A line past the shared reader's bounds reads as no request: a bad request, not a crash,
// and nothing of it is copied into the reply.
TEST_F(Requests, LinesPastTheReadersBoundsAreBadRequests) {
  // The 1,048,000 brackets keep even this line just under one mebibyte.
  const std::string deep = std::string(524'000, '[') + std::string(524'000, ']');
  std::string keys;
  // Many members side by side, to go past the bounds in breadth where the other lines do so in
  // depth.
  for (int i = 0; i < 200'000; ++i) keys += ",\"k" + std::to_string(i) + "\":0";
  for (const std::string& line : {R"({"op":"cancel","seq":)" + deep + "}", R"({"op":"cancel","seq":1)" + keys + "}",
                                  R"({"op":"mark","text":"x","seq":)" + std::string(129, '[') + std::string(129, ']') + "}"})
    EXPECT_EQ(ask(line), (Json{{"ok", false}, {"error", "bad request"}})) << line.substr(0, 40);
  // The request object is the first level.
  EXPECT_EQ(ask(R"({"op":"cancel","seq":)" + std::string(127, '[') + std::string(127, ']') + "}")["ok"], true);
}

TEST_F(Requests, WithoutAFocusedFieldEveryOpIsRefused) {
  // Even the unknown "erase" is answered with the missing field, because focus is checked before
  // the op is looked at.
  for (const char* line : {R"({"op":"begin"})", R"({"op":"erase"})"})
    EXPECT_EQ(ask(line, false), (Json{{"ok", false}, {"error", "no active text field"}}));
  EXPECT_EQ(ask(R"({"op":"erase"})"), (Json{{"ok", false}, {"error", "unknown op erase"}}));
}

TEST_F(Requests, SequenceNumberIsEchoedAndUnknownKeysIgnored) {
  EXPECT_EQ(ask(R"({"op":"cancel","seq":7,"colour":"red"})"), (Json{{"ok", true}, {"seq", 7}}));
  // The echo is added after the request is carried out, so refusals carry it too.
  EXPECT_EQ(ask(R"({"op":"nope","seq":8})")["seq"], 8);
}

TEST_F(Requests, BeginMarkAndCommitReplyWithTheirKeys) {
  client.caret_line = std::array<double, 4>{10, 20, 2, 16};
  EXPECT_EQ(ask(R"({"op":"begin"})"),
            (Json{{"ok", true}, {"client", "gtk3-im:gedit"}, {"line", {10.0, 20.0, 2.0, 16.0}}}));
  // Without a known caret the reply has no "line" key at all, rather than a null one.
  client.caret_line.reset();
  client.app = "";
  EXPECT_EQ(ask(R"({"op":"begin"})"), (Json{{"ok", true}, {"client", ""}}));
  // "before" is null on the first mark, as nothing was written earlier, and absent from the
  // second, which continues the same composition.
  EXPECT_EQ(ask(R"({"op":"mark","text":"live"})"), (Json{{"ok", true}, {"before", nullptr}}));
  EXPECT_EQ(ask(R"({"op":"mark","text":"live words"})"), (Json{{"ok", true}}));
  EXPECT_EQ(ask(R"({"op":"mark"})"), (Json{{"ok", true}})) << "a mark without text clears the live text";
  EXPECT_EQ(client.preedit, "");
  EXPECT_EQ(ask(R"({"op":"commit","text":"Final."})"), (Json{{"ok", true}}));
  EXPECT_EQ(client.field, "Final.");
}

TEST_F(Requests, CommitForAKeyEventsOnlyClientRepliesWithTypeEvenWhenEmpty) {
  key_events_only = {"gtk3-im:gedit"};
  make();
  EXPECT_EQ(ask(R"({"op":"commit","text":""})"), (Json{{"ok", true}, {"type", ""}}));
}

TEST_F(Requests, PasswordFieldRefusesMarkAndCommit) {
  client.private_field = true;
  // begin is still answered in a private field; only the ops that would put text there are
  // refused.
  EXPECT_EQ(ask(R"({"op":"begin"})")["ok"], true);
  for (const char* line : {R"({"op":"mark","text":"secret"})", R"({"op":"commit","text":"secret"})"})
    EXPECT_EQ(ask(line), (Json{{"ok", false}, {"error", "the focused field is private"}}));
  EXPECT_EQ(client.preedit, "");
  EXPECT_EQ(client.field, "");
}

// The control lines as the main program writes and reads them (desktop/protocol/
// input-method.json, read by the core's input-method tests too): a dictation's requests get
// the example replies, keys pressed meanwhile the example broadcasts, and so do the refusals.
TEST(RequestsProtocol, ADictationsLinesAreTheExamples) {
  const Json file = protocol_example::read("input-method.json");
  const Json& ask = file["requests"];
  const Json& reply = file["replies"];
  const Json& event = file["events"];
  fake::FakeClient client;
  fake::FakeTimers timers;
  // Kept as written lines, not JSON values, so that key order and spacing are compared with the
  // examples as well.
  std::vector<std::string> broadcasts;
  auto controller = [&](std::set<std::string> key_events_only = {}) {
    return std::make_unique<InputController>(
        client, timers, [&](const Json& m) { broadcasts.push_back(to_line(m)); }, std::move(key_events_only));
  };
  auto c = controller();
  auto line = protocol_example::line;
  client.caret_line = std::array<double, 4>{10, 20, 2, 16};
  EXPECT_EQ(handle_line(line(ask["begin"]), c.get()), line(reply["begin"]));
  EXPECT_EQ(handle_line(line(ask["firstMark"]), c.get()), line(reply["firstMark"]));
  // A key during live text locks it in, which gives the checkpoint first and the typing event
  // second.
  c->handle(KeyPress{.code = 65, .chars = " "});
  EXPECT_EQ(broadcasts, (std::vector<std::string>{line(event["checkpoint"]), line(event["typing"])}));
  // The caret moves from 10 to 64, so the next reply must carry a freshly read line and not the
  // one from begin.
  client.caret_line = std::array<double, 4>{64, 20, 2, 16};
  EXPECT_EQ(handle_line(line(ask["markAfterTyping"]), c.get()), line(reply["markAfterTyping"]));
  timers.fire_all();
  EXPECT_EQ(broadcasts.back(), line(event["typingStopped"]));
  EXPECT_EQ(handle_line(line(ask["commit"]), c.get()), line(reply["commit"]));
  EXPECT_EQ(handle_line(line(ask["cancel"]), c.get()), line(reply["cancel"]));
  // Checkpoint, typing and typing stopped: the commit and cancel added no broadcast of their own.
  EXPECT_EQ(broadcasts.size(), 3u);

  EXPECT_EQ(handle_line(line(ask["begin"]), nullptr), line(reply["noField"]));
  auto typed = controller({"gtk3-im:gedit"});
  EXPECT_EQ(handle_line(line(ask["commit"]), typed.get()), line(reply["commitTyped"]));
  // Both controllers share this client, so the first one is now in a private field too. This comes
  // last because marks and commits are refused from here on.
  client.private_field = true;
  EXPECT_EQ(handle_line(line(ask["firstMark"]), c.get()), line(reply["private"]));
}

}  // namespace
}  // namespace mivona_ime
