// The saved session against a fake keyring: what the pages are told, what the keyring holds
// after a sign-in or a sign-out, what stays as it was when a step is refused, and that the
// token never reaches an event.
#include "core/account.hpp"

#include <gtest/gtest.h>

#include "core/analytics.hpp"
#include "core/commands.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

using mivona::Json;
using platform::Responder;
using platform::fake::FakeResponder;

// The last test searches every event payload for this exact text, so it must not occur in any
// field of the test user.
constexpr const char* kToken = "tok-5e1f0c4a9b";

// "u1" is the id the analytics identity is expected to take after a sign-in, and the false at the
// end is the admin flag.
account::User ann() { return {"u1", "ann@example.com", "Ann", "pro", false}; }

// Each test, or each table row, builds its own, so neither a saved item nor a session held in
// memory carries over from one case to the next.
struct World {
  platform::fake::FakeApp app;
  platform::fake::Fakes fakes;
  commands::Table table;
  // Passing false gives a computer without a keyring, which is a different case from a keyring
  // that is there and refuses a call.
  World(bool keyring = true) {
    fakes.keyring->set_available(keyring);
    platform::fake::install_fakes(app, fakes);
    app.manage(std::make_shared<account::Session>());
    account::register_commands(table);
    // The analytics identity isn't part of the app: without this reset, a user id left by an
    // earlier sign-in would still be there when a test checks that nobody is identified.
    analytics::imp::reset_who({"install-1", std::nullopt});
  }
  // Looks in the fake keyring directly instead of asking account::status, so a test can tell a
  // stored token from a session held only in memory.
  std::optional<std::string> saved() const {
    return fakes.keyring->item(account::kKeyringService, account::kKeyringAccount);
  }
  Json status() { return account::to_json(account::status(app)); }
  // Tests compare the whole list, so an event told twice fails them just as a missing one does.
  std::vector<Json> account_events() const {
    std::vector<Json> out;
    for (const auto& e : app.events_named("account")) out.push_back(e.payload);
    return out;
  }
  // Runs a command the way a page would, through the command table on the main thread, and blocks
  // until the handler has answered.
  Responder::Answer call(const std::string& command, Json args = Json::object()) {
    auto reply = std::make_shared<FakeResponder>();
    platform::Invocation inv{command, "main", std::move(args), {}, reply};
    // The invocation moves into the handler together with its share of the responder; the local
    // pointer keeps the responder alive for the wait below.
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  }
};

// Compared as a whole object: a signed-out status that still carried "user" or "thisRunOnly" would
// not be equal.
const Json kSignedOut = Json{{"state", "signedOut"}};

// Case is kept when asking for a code and dropped when verifying one. The accented and Cyrillic
// rows need Unicode rules for both steps: byte-wise ASCII trimming and lowering would leave U+3000
// and the capitals in place.
TEST(SignInAddress, TrimmedOnCharactersAndLowerCasedOnlyForTheVerification) {
  struct Case {
    const char* typed;
    const char* for_code;
    const char* for_verify;
  };
  const Case cases[] = {
      {"  Ann@Example.COM \n", "Ann@Example.COM", "ann@example.com"},
      // No-break space, ideographic space and next-line are white space too.
      {"\u00a0\u3000\u00c9LODIE@Exemple.FR\u0085", "\u00c9LODIE@Exemple.FR", "\u00e9lodie@exemple.fr"},
      {"\u0414\u041c\u0418\u0422\u0420\u0418\u0419@\u043f\u043e\u0447\u0442\u0430.\u0420\u0424",
       "\u0414\u041c\u0418\u0422\u0420\u0418\u0419@\u043f\u043e\u0447\u0442\u0430.\u0420\u0424",
       "\u0434\u043c\u0438\u0442\u0440\u0438\u0439@\u043f\u043e\u0447\u0442\u0430.\u0440\u0444"},
      {" \t ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(account::imp::address_for_code(c.typed), c.for_code);
    EXPECT_EQ(account::imp::address_for_verify(c.typed), c.for_verify);
  }
}

// A value of another type is refused, not converted: 42 must not become "42". The null and list
// replies check that looking up a member in something that isn't an object ends in the same error.
TEST(VerificationReply, OnlyANonEmptyStringTokenIsASession) {
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"a token", Json{{"token", "abc"}, {"other", 1}}, "abc"},
      {"an empty token", Json{{"token", ""}}, std::nullopt},
      {"no token", Json::object(), std::nullopt},
      {"a number", Json{{"token", 42}}, std::nullopt},
      {"null", Json{{"token", nullptr}}, std::nullopt},
      {"no body", Json(nullptr), std::nullopt},
      {"a list", Json::array({"abc"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = account::imp::session_token(c.reply);
    if (c.token) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), "Mivona didn't send back a session");
    }
  }
}

// The input error carries the 503 text in every row, even for 403 and for no status at all. What
// is checked is that it passes through untouched unless the status is 401, not that text and
// status agree.
TEST(VerificationFailure, OnlyA401ReadsAsAWrongCode) {
  struct Case {
    std::optional<uint16_t> status;
    const char* text;
  };
  const Case cases[] = {
      {401, "That code didn't work. Check it, or send a new one."},
      {503, "Mivona had a problem (503 Service Unavailable). Try again in a moment."},
      {403, "Mivona had a problem (503 Service Unavailable). Try again in a moment."},
      {std::nullopt, "Mivona had a problem (503 Service Unavailable). Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or(0));
    auto e = account::imp::verify_failure(
        mivona::Error("Mivona had a problem (503 Service Unavailable). Try again in a moment."), c.status);
    EXPECT_EQ(e.full(), c.text);
  }
}

// The item is put straight into the keyring, as an earlier run would have left it. Only the token
// is stored there, so the status is signed in with a null user until the record is known.
TEST(AccountStatus, OnlyAUsableSavedTokenCountsAsSignedIn) {
  struct Case {
    const char* name;
    std::optional<std::string> item;
    bool signed_in;
  };
  const Case cases[] = {
      {"no item", std::nullopt, false},
      {"empty data", std::string(), false},
      {"data that isn't UTF-8", std::string("\xff\xfe\x01", 3), false},
      {"a token", std::string(kToken), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.item) w.fakes.keyring->seed(account::kKeyringService, account::kKeyringAccount, *c.item);
    Json expected = c.signed_in ? Json{{"state", "signedIn"}, {"user", nullptr}} : kSignedOut;
    EXPECT_EQ(w.status(), expected);
    // The command must give the pages the same answer as the direct call.
    EXPECT_EQ(w.call("get_account"), Responder::Answer(w.status()));
  }
}

TEST(AccountStatus, AKeyringThatRefusesTheReadCountsAsSignedOut) {
  World w;
  // A good token is stored first, so the signed-out answer can only come from the refused read.
  w.fakes.keyring->seed(account::kKeyringService, account::kKeyringAccount, kToken);
  w.fakes.keyring->fail_reads_with("the collection is locked");
  EXPECT_EQ(w.status(), kSignedOut);
}

TEST(SignIn, SavesTheTokenInTheKeyringThenTellsEveryWindow) {
  World w;
  ASSERT_TRUE(account::imp::finish_sign_in(w.app, kToken, ann()));
  EXPECT_EQ(w.saved(), kToken);
  Json signed_in = {{"state", "signedIn"}, {"user", account::to_json(ann())}};
  EXPECT_EQ(w.account_events(), std::vector<Json>{signed_in});
  // Here the user is filled in, unlike after a bare keyring read, because the session keeps the
  // record it was given at sign-in.
  EXPECT_EQ(w.status(), signed_in);
  EXPECT_EQ(analytics::imp::who().user_id, "u1");
  // Compared as text, which fixes the member names and their order as well as the values.
  EXPECT_EQ(account::to_json(ann()).dump(),
            R"({"id":"u1","email":"ann@example.com","firstName":"Ann","plan":"pro","admin":false})");
}

// The write has to succeed before anything else changes: had the event, the session or the
// analytics identity come first, one of the checks below would find it.
TEST(SignIn, AKeyringThatRefusesTheWriteKeepsNothing) {
  World w;
  w.fakes.keyring->fail_writes_with("the collection is locked");
  auto r = account::imp::finish_sign_in(w.app, kToken, ann());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "the collection is locked");
  EXPECT_EQ(w.saved(), std::nullopt);
  EXPECT_TRUE(w.account_events().empty());
  EXPECT_EQ(w.status(), kSignedOut);
  EXPECT_EQ(analytics::imp::who().user_id, std::nullopt);
}

TEST(SignIn, WithoutAKeyringTheSessionLastsForThisRunAndSaysSo) {
  World w(/*keyring=*/false);
  ASSERT_TRUE(account::imp::finish_sign_in(w.app, kToken, ann()));
  Json this_run = {{"state", "signedIn"}, {"user", account::to_json(ann())}, {"thisRunOnly", true}};
  EXPECT_EQ(w.status(), this_run);
  EXPECT_EQ(w.account_events(), std::vector<Json>{this_run});
  // rfind with position 0 matches only at the start, so a call beginning with "write" gives 0 and
  // fails, while any other gives npos.
  for (const auto& call : w.fakes.keyring->calls()) EXPECT_EQ(call.rfind("write", 0), std::string::npos) << call;
  // Signing out must also succeed with no keyring to remove from; otherwise a session for this run
  // could not be ended.
  EXPECT_EQ(w.call("sign_out"), Responder::Answer(Json(nullptr)));
  EXPECT_EQ(w.status(), kSignedOut);
}

// Signing out twice is no error: with nothing saved, the reply is still null and the windows are
// still told once.
TEST(SignOut, RemovesTheSavedSessionAndTellsEveryWindow) {
  struct Case {
    const char* name;
    bool saved;
  };
  for (const Case& c : {Case{"a saved session", true}, Case{"no saved session", false}}) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.saved) {
      ASSERT_TRUE(account::imp::finish_sign_in(w.app, kToken, ann()));
    }
    // Drops the event from the sign-in, so the list below holds only what sign_out sent.
    w.app.clear_events();
    EXPECT_EQ(w.call("sign_out"), Responder::Answer(Json(nullptr)));
    EXPECT_EQ(w.saved(), std::nullopt);
    EXPECT_EQ(w.account_events(), std::vector<Json>{kSignedOut});
    EXPECT_EQ(analytics::imp::who().user_id, std::nullopt);
  }
}

TEST(SignOut, AKeyringThatRefusesTheRemovalChangesNothing) {
  World w;
  ASSERT_TRUE(account::imp::finish_sign_in(w.app, kToken, ann()));
  w.app.clear_events();
  w.fakes.keyring->fail_removes_with("the collection is locked");
  // Alternative 2 is the failure. Building it by index means a successful reply holding the same
  // text would not compare equal.
  EXPECT_EQ(w.call("sign_out"), Responder::Answer(std::in_place_index<2>, "the collection is locked"));
  EXPECT_EQ(w.saved(), kToken);
  EXPECT_TRUE(w.account_events().empty());
  // The removal comes first and the session is let go only once it has worked; otherwise the
  // windows would show signed out while the token was still saved and would count again at the
  // next launch.
  EXPECT_EQ(w.status()["state"], "signedIn");
}

TEST(SignIn, TheTokenReachesNoEvent) {
  World w;
  ASSERT_TRUE(account::imp::finish_sign_in(w.app, kToken, ann()));
  w.call("get_account");
  ASSERT_TRUE(account::sign_out(w.app));
  // Goes over events of every name, not just "account", after a sign-in, a status request and a
  // sign-out.
  for (const auto& e : w.app.events()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos) << e.event;
}

}  // namespace
