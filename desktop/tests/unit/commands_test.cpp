/*
 * Sends calls through a command table of five small commands and checks the exact answers pages
 * would get. A call passes the lookup by name, the check of its window and the reading of its
 * arguments before the body does its work; each body notes its run in a shared list, so an empty
 * list proves that a refused call had no effect. Answers come back through a responder that the
 * tests wait on, which covers commands run synchronously and asynchronously alike. The last tests
 * check the JSON helpers on their own: refusal of repeated keys and printing of floats.
 */
#include "core/commands.hpp"

#include <gtest/gtest.h>

#include "platform/app/fake/fake_app.hpp"

namespace {

using commands::Call;
using commands::Reply;
using platform::fake::FakeApp;
using platform::fake::FakeResponder;

// The command bodies capture this, so a fixture must stay where it was built and can't be copied
// or moved. Read ran only after call has returned, since transcribe is registered as async and may
// add to it from another thread.
struct Fixture {
  FakeApp app;
  commands::Table table;
  std::vector<std::string> ran;

  Fixture() {
    table.add({"open_url", {"main"}, commands::Runs::sync, [this](Call& c) {
                 COMMAND_ARG(std::string, url, c, "url");
                 ran.push_back("open_url " + url);
                 return Reply::null();
               }});
    // Arguments are read one by one before the entry is added to ran, so a bad count stops the
    // command even when id and from were fine.
    table.add({"read_track", {"engine"}, commands::Runs::sync, [this](Call& c) {
                 COMMAND_ARG(std::string, id, c, "id");
                 COMMAND_ARG(uint64_t, from, c, "from");
                 COMMAND_ARG(uint64_t, count, c, "count");
                 ran.push_back(fmt::format("read_track {} {} {}", id, from, count));
                 return Reply::bytes({1, 2, 3});
               }});
    table.add({"debug_event", {"engine"}, commands::Runs::sync, [this](Call& c) {
                 COMMAND_ARG(std::string, kind, c, "kind");
                 // The optional type makes a missing key and an explicit null the same; with a
                 // plain string either would be an error.
                 COMMAND_ARG(std::optional<std::string>, detail, c, "detail");
                 ran.push_back("debug_event " + kind + " " + detail.value_or("<absent>"));
                 return Reply::null();
               }});
    table.add({"name_speaker", {"main"}, commands::Runs::sync, [this](Call& c) {
                 COMMAND_ARG(uint32_t, speaker, c, "speaker");
                 ran.push_back(fmt::format("name_speaker {}", speaker));
                 // The full form joins the context and the cause, giving "outer: bad".
                 return Reply::error(mivona::Error("bad").context("outer"), commands::ErrorForm::full);
               }});
    table.add({"transcribe", {"engine"}, commands::Runs::async, [this](Call& c) {
                 // A JSON body has no bytes, so the body itself has to refuse it with its own
                 // text.
                 if (!c.bytes()) return Reply::error("expected raw audio");
                 ran.push_back(fmt::format("transcribe {}", c.bytes()->size()));
                 return Reply::json("text");
               }});
  }

  // Takes either keyed JSON or raw bytes as the body, handles it on the main thread and blocks
  // until the responder has an answer.
  platform::Responder::Answer call(std::string name, std::string window,
                                   std::variant<mivona::Json, platform::Bytes> body) {
    auto reply = std::make_shared<FakeResponder>();
    platform::Invocation inv{std::move(name), std::move(window), std::move(body), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
};

std::string error_of(const platform::Responder::Answer& a) {
  return a.index() == 2 ? std::get<2>(a) : std::string("<no error>");
}

TEST(CommandDispatch, ArgumentAndNameErrorsAnswerExactTextsAndRunNothing) {
  struct Case {
    std::string command, window;
    mivona::Json args;
    std::string error;
  };
  // Names must match exactly, including case. Numbers must fit the type: -1 is an integer but
  // outside u64, so it is an invalid value, while 1.5 is an invalid type. 4294967296 is 2 to the
  // power of 32, one more than u32 can hold.
  const std::vector<Case> cases = {
      {"Open_url", "main", {{"url", "x"}}, "Command Open_url not found"},
      {"open_ur", "main", {{"url", "x"}}, "Command open_ur not found"},
      {"open_url", "main", mivona::Json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"read_track", "engine", {{"id", "a"}, {"from", 0}, {"count", -1}},
       "invalid args `count` for command `read_track`: invalid value: integer `-1`, expected u64"},
      {"read_track", "engine", {{"id", "a"}, {"from", 0}, {"count", 1.5}},
       "invalid args `count` for command `read_track`: invalid type: floating point `1.5`, expected u64"},
      {"read_track", "engine", {{"id", 7}, {"from", 0}, {"count", 1}},
       "invalid args `id` for command `read_track`: invalid type: integer `7`, expected a string"},
      {"name_speaker", "main", {{"speaker", 4294967296ULL}},
       "invalid args `speaker` for command `name_speaker`: invalid value: integer `4294967296`, expected u32"},
      {"open_url", "indicator", {{"url", "x"}}, "Command open_url not allowed on window indicator"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, so that ran shows only what this call did.
    Fixture f;
    auto answer = f.call(c.command, c.window, c.args);
    EXPECT_EQ(error_of(answer), c.error) << c.command;
    EXPECT_TRUE(f.ran.empty()) << c.command;
  }
}

TEST(CommandDispatch, BodiesAnswerJsonBytesOrTheirErrorForm) {
  Fixture f;
  auto bytes = f.call("read_track", "engine", mivona::Json{{"id", "a"}, {"from", 0}, {"count", 0}});
  ASSERT_EQ(bytes.index(), 1u);
  EXPECT_EQ(std::get<1>(bytes), (platform::Bytes{1, 2, 3}));

  EXPECT_EQ(error_of(f.call("name_speaker", "main", mivona::Json{{"speaker", 3}})), "outer: bad");

  auto absent = f.call("debug_event", "engine", mivona::Json{{"kind", "k"}, {"detail", nullptr}});
  EXPECT_EQ(absent.index(), 0u);
  f.call("debug_event", "engine", mivona::Json{{"kind", "k"}});
  // Includes name_speaker 3: that body ran and then returned its error, unlike calls refused
  // before their body did anything.
  EXPECT_EQ(f.ran, (std::vector<std::string>{"read_track a 0 0", "name_speaker 3", "debug_event k <absent>",
                                             "debug_event k <absent>"}));
}

TEST(CommandDispatch, RawBodyWhereKeyedArgumentExpected) {
  Fixture f;
  EXPECT_EQ(error_of(f.call("open_url", "main", platform::Bytes{1, 2})),
            "invalid args `url` for command `open_url`: command open_url expected a value for key url but "
            "the IPC call used a bytes payload");
}

TEST(CommandDispatch, AsyncCommandsAnswerFromTheRuntime) {
  Fixture f;
  auto a = f.call("transcribe", "engine", platform::Bytes(64, 0));
  ASSERT_EQ(a.index(), 0u);
  EXPECT_EQ(std::get<0>(a), "text");
  EXPECT_EQ(error_of(f.call("transcribe", "engine", mivona::Json::object())), "expected raw audio");
}

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(mivona::parse_json_strict(R"({"a":1,"a":2})").error().full(), "duplicate field `a`");
  EXPECT_EQ(mivona::parse_json_strict(R"({"o":{"b":1,"b":1}})").error().full(), "duplicate field `b`");
  // The same key may appear in an outer and an inner object or in neighbouring array items; only a
  // repeat within one object is refused.
  EXPECT_TRUE(mivona::parse_json_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})").ok());
}

TEST(StrictJson, FloatsPrintInShortestForm) {
  // Converted to double, 0.1f would print as 0.10000000149011612. The shortest digits that still
  // identify the float are wanted, and a whole number keeps its ".0" so it remains a float in
  // JSON.
  EXPECT_EQ(mivona::json_float(0.1f).dump(), "0.1");
  EXPECT_EQ(mivona::json_float(0.35f).dump(), "0.35");
  EXPECT_EQ(mivona::json_float(1.0f).dump(), "1.0");
}

}  // namespace
