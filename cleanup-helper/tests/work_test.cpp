/*
 * Checks the clean-up requests by giving a Work a scripted model and comparing its JSON replies.
 * The model also keeps a journal of what was asked of it, which the tests read through events and
 * prompts to see which sessions were opened, what text was sent and that a refused request reached
 * no model. The prompt and trimming functions are also called directly. A test that needs a model
 * builds its own and declares it before the Work, which only holds a reference to it.
 */
#include "work.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "instructions.hpp"
#include "platform/model/fake/scripted_model.hpp"

namespace {

using cleanup_helper::Context;
using cleanup_helper::Request;
using cleanup_helper::Work;
using cleanup_helper::model::ScriptedModel;
using mivona::Json;

std::unique_ptr<ScriptedModel> scripted(Json script = Json::object()) {
  auto m = ScriptedModel::from_json(script);
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

// Copies the matching entries in journal order, so back() is the latest of its kind.
std::vector<Json> events(const ScriptedModel& m, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& e : m.journal())
    if (e["event"] == kind) out.push_back(e);
  return out;
}

// Sorted because the worker threads of one refine reach the model in no fixed order. Expected
// lists must therefore be in byte order too, not in line order.
std::vector<std::string> prompts(const ScriptedModel& m) {
  std::vector<std::string> out;
  for (const Json& e : events(m, "respond")) out.push_back(e["prompt"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

Request refine(std::string text, std::optional<Context> context = std::nullopt) {
  return Request{1, "refine", std::move(text), std::move(context)};
}

TEST(CleanupInstructions, KeepTheirExactLength) {
  EXPECT_EQ(cleanup_helper::kInstructions.size(), 860u);
  // Bytes and characters differ by four, so a change to the instructions has to update the two
  // figures separately.
  EXPECT_EQ(mivona::text::char_count(cleanup_helper::kInstructions), 856u);
  EXPECT_EQ(std::count(cleanup_helper::kInstructions.begin(), cleanup_helper::kInstructions.end(), '\n'), 5);
  EXPECT_EQ(cleanup_helper::kTitleInstructions.size(), 396u);
}

TEST(CleanupPrompt, ContextBlockHoldsOnlyPresentNonEmptyValuesInLabelOrder) {
  struct Case {
    const char* name;
    std::optional<Context> context;
    const char* expected;
  };
  // The last case has a "before" value of two spaces. It isn't empty, so it is kept, and with the
  // space after the colon the expected text shows three in a row.
  const Case cases[] = {
      {"no context", std::nullopt, "<dictation>hello</dictation>"},
      {"all fields empty or absent", Context{"", std::nullopt, "", std::nullopt, std::vector<std::string>{}},
       "<dictation>hello</dictation>"},
      {"app and two terms", Context{"Mail", {}, {}, {}, std::vector<std::string>{"A", "B"}},
       "<context>\nApp: Mail\nThe user's spelling of names and terms: A, B\n</context>\n<dictation>hello</dictation>"},
      {"one term alone", Context{{}, {}, {}, {}, std::vector<std::string>{"Quarvik"}},
       "<context>\nThe user's spelling of names and terms: Quarvik\n</context>\n<dictation>hello</dictation>"},
      {"values unchanged, spaces and line breaks included",
       Context{{}, "Inbox", "  ", "next\nline", std::nullopt},
       "<context>\nWindow: Inbox\nText before the cursor:   \nText after the cursor: next\nline\n</context>\n"
       "<dictation>hello</dictation>"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_helper::prompt("hello", c.context), c.expected) << c.name;
}

TEST(CleanupRefine, BlankLinesNeverReachTheModelAndKeepTheirPlace) {
  struct Case {
    const char* text;
    const char* reply;
    std::vector<std::string> prompts;
  };
  // In the last case the prompt for the second line is listed first, because a space sorts before
  // the letter o. The prompt keeps the line's outer white space; only the answer is trimmed.
  const Case cases[] = {
      {"", "", {}},
      {" \t\n  \n", " \t\n  \n", {}},
      {"one\n\ntwo", "one\n\ntwo", {"<dictation>one</dictation>", "<dictation>two</dictation>"}},
      {"one\n \ttwo  ", "one\ntwo", {"<dictation> \ttwo  </dictation>", "<dictation>one</dictation>"}},
  };
  for (const auto& c : cases) {
    // A new model for each case keeps the journal free of the previous case's prompts.
    auto model = scripted();
    Work work(*model);
    Json reply = work.handle(refine(c.text));
    EXPECT_EQ(reply, (Json{{"text", c.reply}})) << c.text;
    EXPECT_EQ(prompts(*model), c.prompts) << c.text;
  }
}

TEST(CleanupRefine, EveryLineGetsTheSameContextAndASessionOfItsOwn) {
  auto model = scripted();
  Work work(*model);
  Context context{"Mail", {}, {}, {}, {}};
  Json reply = work.handle(refine("a\nb\nc", context));
  EXPECT_EQ(reply, (Json{{"text", "a\nb\nc"}}));
  std::vector<std::string> expected;
  for (const char* l : {"a", "b", "c"}) expected.push_back(std::string("<context>\nApp: Mail\n</context>\n<dictation>") + l + "</dictation>");
  EXPECT_EQ(prompts(*model), expected);
  // Sessions are opened in line order on the calling thread but used by parallel workers, so the
  // numbers are sorted before the comparison. Three different numbers show that no session served
  // two lines.
  std::vector<int> sessions;
  for (const Json& e : events(*model, "respond")) sessions.push_back(e["session"].get<int>());
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<int>{1, 2, 3}));
  for (const Json& e : events(*model, "session")) EXPECT_EQ(e["instructions"], std::string(cleanup_helper::kInstructions));
}

TEST(CleanupRefine, AnswersAreTrimmedAndAnEmptyAnswerLeavesAnEmptyLine) {
  // The first answer ends in a paragraph separator and a space, and both go. The second is a
  // single space, which trims to nothing, yet its line stays in the reply as the empty one between
  // the two line feeds.
  auto model = scripted({{"answers", {{{"match", "first"}, {"text", "\n  First.\u2029 "}}, {{"match", "gone"}, {"text", " "}}}}});
  Work work(*model);
  EXPECT_EQ(work.handle(refine("first\ngone\nlast")), (Json{{"text", "First.\n\nlast"}}));
}

TEST(CleanupRefine, OneFailingLineFailsTheWholeReplyAndStopsTheOthers) {
  auto model = scripted({{"answers", {{{"match", "stuck"}, {"stall", true}}, {{"match", "broken"}, {"fail", "the model gave up"}}}}});
  Work work(*model);
  // Work joins its workers before it replies, so this returns only if the failure of "broken" also
  // ends the stalled call. The answer for "fine" is dropped, whether or not it came in time.
  EXPECT_EQ(work.handle(refine("fine\nstuck\nbroken")), (Json{{"error", "the model gave up"}}));
  // The next request is served normally.
  EXPECT_EQ(work.handle(refine("fine")), (Json{{"text", "fine"}}));
}

TEST(CleanupRefine, TextOfManyLinesComesBackWholeAndInOrder) {
  auto model = scripted();
  Work work(*model);
  std::string text;
  for (int i = 0; i < 200; ++i) text += (i ? "\n" : "") + (i % 7 == 3 ? std::string() : "line " + std::to_string(i));
  EXPECT_EQ(work.handle(refine(text)), (Json{{"text", text}}));
}

TEST(CleanupRefine, MissingTextIsRefusedWithoutTheModel) {
  auto model = scripted();
  Work work(*model);
  EXPECT_EQ(work.handle(Request{1, "refine", std::nullopt, std::nullopt}), (Json{{"error", "missing text"}}));
  // An empty journal means that not even a session was opened: the text is checked before the
  // model is touched.
  EXPECT_TRUE(model->journal().empty());
}

TEST(CleanupWarmSlot, PrewarmedSessionServesLineZeroOfTheNextRefineOnly) {
  auto model = scripted();
  Work work(*model);
  EXPECT_EQ(work.handle(Request{1, "prewarm", {}, {}}), (Json{{"ok", true}}));
  EXPECT_EQ(work.handle(Request{2, "prewarm", {}, {}}), (Json{{"ok", true}}));
  // The second prewarm finds the slot full and replies ok without opening another session.
  EXPECT_EQ(events(*model, "session").size(), 1u);
  EXPECT_EQ(events(*model, "prewarm").size(), 1u);
  EXPECT_TRUE(work.warm());
  (void)work.handle(Request{3, "status", {}, {}});
  (void)work.handle(Request{4, "title", "notes", {}});
  // Neither request takes the slot: status only asks for availability, and a title opens a session
  // with its own instructions.
  EXPECT_TRUE(work.warm());

  // A text that begins with a line feed: line 0 is blank, so the warm session goes unused.
  (void)work.handle(refine("\nhello"));
  EXPECT_FALSE(work.warm());
  auto responds = events(*model, "respond");
  ASSERT_EQ(responds.size(), 2u);  // the title, then line 1
  EXPECT_NE(responds[1]["session"], 1);

  (void)work.handle(Request{5, "prewarm", {}, {}});
  (void)work.handle(refine("again"));
  EXPECT_EQ(events(*model, "respond").back()["session"], events(*model, "prewarm").back()["session"]);
  // An empty text makes no call and still empties the slot.
  (void)work.handle(Request{6, "prewarm", {}, {}});
  // Counted beforehand because the journal already holds the answers of the earlier steps.
  const size_t calls = events(*model, "respond").size();
  EXPECT_EQ(work.handle(refine("")), (Json{{"text", ""}}));
  EXPECT_FALSE(work.warm());
  EXPECT_EQ(events(*model, "respond").size(), calls);
}

TEST(CleanupWarmSlot, StaysEmptyWhileTheModelIsUnavailable) {
  auto model = scripted({{"availability", "not_ready"}});
  Work work(*model);
  // The reply is ok although nothing was warmed: prewarming is a head start, and a refine opens
  // its own session when the slot is empty.
  EXPECT_EQ(work.handle(Request{1, "prewarm", {}, {}}), (Json{{"ok", true}}));
  EXPECT_FALSE(work.warm());
  EXPECT_TRUE(events(*model, "session").empty());
}

TEST(CleanupStatus, ReasonSaysWhyTheModelCantBeUsed) {
  // The last name has no sentence of its own, so the reply shows the name itself in brackets.
  const std::pair<const char*, Json> cases[] = {
      {"available", {{"available", true}}},
      {"device_not_eligible", {{"available", false}, {"reason", "Not on this computer."}}},
      {"not_enabled", {{"available", false}, {"reason", "Turned off in the system's settings."}}},
      {"not_ready", {{"available", false}, {"reason", "Still downloading."}}},
      {"busyElsewhere", {{"available", false}, {"reason", "Unavailable (busyElsewhere)."}}},
  };
  for (const auto& [availability, expected] : cases) {
    auto model = scripted({{"availability", availability}});
    Work work(*model);
    EXPECT_EQ(work.handle(Request{1, "status", {}, {}}), expected) << availability;
  }
}

TEST(CleanupTitle, AnswerLosesWhiteSpaceThenMarksAtBothEndsOnce) {
  // In the first case the line feed goes, then the closing quote, the full stop and the opening
  // quote. The heading case keeps its leading space, because white space isn't trimmed again after
  // the marks. Marks inside a title stay, as in "v2.0", and an answer made of marks alone leaves
  // nothing to use as a title.
  const std::pair<const char*, Json> cases[] = {
      {"\u201CWeekly sync.\u201D\n", {{"text", "Weekly sync"}}},
      {"\"Budget review\".", {{"text", "Budget review"}}},
      {"# Roadmap", {{"text", " Roadmap"}}},
      {"Q3 *plan* v2.0", {{"text", "Q3 *plan* v2.0"}}},
      {"  \"#*.'  ", {{"error", "no title"}}},
      {"", {{"error", "no title"}}},
  };
  for (const auto& [answer, expected] : cases) {
    auto model = scripted({{"answers", {{{"match", ""}, {"text", answer}}}}});
    Work work(*model);
    EXPECT_EQ(work.handle(Request{1, "title", "we talked", {}}), expected) << answer;
  }
}

TEST(CleanupTitle, PromptTakesTheFirst6000CharactersWithoutSplittingOne) {
  auto model = scripted({{"answers", {{{"match", ""}, {"text", "A title"}}}}});
  Work work(*model);
  std::string text;
  for (int i = 0; i < 5999; ++i) text += "a";
  text += "e\u0301";               // the 6000th character: e with a combining acute accent
  text += "\U0001F44D\U0001F3FD";  // the 6001st: one emoji with its skin tone
  EXPECT_EQ(work.handle(Request{1, "title", text, {}}), (Json{{"text", "A title"}}));
  auto responds = events(*model, "respond");
  ASSERT_EQ(responds.size(), 1u);
  // The 6000th character takes three bytes, one for the letter and two for its accent, so the cut
  // falls at byte 6002. A limit of 6000 bytes or code points would have lost the accent.
  EXPECT_EQ(responds[0]["prompt"], "<transcript>" + text.substr(0, 5999 + 3) + "</transcript>");
  auto sessions = events(*model, "session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["instructions"], std::string(cleanup_helper::kTitleInstructions));
}

// Unlike refine, which skips blank lines, a title request only checks for an empty text, so three
// spaces go to the model as they are.
TEST(CleanupTitle, SpacesAreSentButAnEmptyOrMissingTextIsRefused) {
  auto model = scripted();
  Work work(*model);
  EXPECT_EQ(work.handle(Request{1, "title", "", {}}), (Json{{"error", "missing text"}}));
  EXPECT_EQ(work.handle(Request{2, "title", std::nullopt, {}}), (Json{{"error", "missing text"}}));
  EXPECT_TRUE(model->journal().empty());
  (void)work.handle(Request{3, "title", "   ", {}});
  EXPECT_EQ(prompts(*model), (std::vector<std::string>{"<transcript>   </transcript>"}));
}

TEST(CleanupTrim, InvalidBytesInAnAnswerAreWalkedAsSingleCharacters) {
  // The literals are split after \xff because the letter a is itself a hexadecimal digit and would
  // be read as part of the escape. The stray bytes count as characters that aren't white space, so
  // trimming stops at them.
  EXPECT_EQ(cleanup_helper::trim_spaces_and_newlines(" \xff" "a\xc3 "), "\xff" "a\xc3");
  // The three bytes form one closing curly quote, which the backward walk must read whole to
  // recognise as a mark.
  EXPECT_EQ(cleanup_helper::tidy_title("\"\xe2\x80\x9d"), "");
  // The same sequence without its last byte is no mark, so both bytes are kept.
  EXPECT_EQ(cleanup_helper::tidy_title("\xe2\x80"), "\xe2\x80");
}

}  // namespace
