// Sign-in against the loopback stand-in of the web service: what is sent for each step, how
// each verification reply is read, and that nothing is kept in the keyring unless the whole
// sign-in succeeded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../fixtures/fake_service.hpp"
#include "core/account.hpp"
#include "core/analytics.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

using mivona::Json;
using testing_http::FakeService;

// One signed-out program per test. Members are built in the order declared: the service must be up
// before the constructor body reads its address, and the fakes are installed into an app that
// already exists.
struct World {
  FakeService service;
  platform::fake::FakeApp app;
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  World() {
    ::setenv("MIVONA_API_URL", service.url().c_str(), 1);
    app.manage(std::make_shared<account::Session>());
    analytics::imp::reset_who({"install-1", std::nullopt});
  }
  // The environment belongs to the whole process, so a variable left set would point later tests
  // at a service that is gone.
  ~World() { ::unsetenv("MIVONA_API_URL"); }
  std::optional<std::string> saved() const {
    return fakes.keyring->item(account::kKeyringService, account::kKeyringAccount);
  }
  // Bodies of the requests to one path, in the order the service lists them. A request whose body
  // isn't JSON makes the parse throw and fails the test.
  std::vector<Json> bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : service.requests())
      if (r.path == path) out.push_back(Json::parse(r.body));
    return out;
  }
};

TEST(SignInWithTheService, CodeIsAskedForTheTrimmedAddressAndVerifiedInLowerCase) {
  World w;
  ASSERT_TRUE(account::send_code("  Ann@Example.COM \n"));
  // Only the surrounding white space goes; the capitals are sent as typed.
  EXPECT_EQ(w.bodies("/auth/otp/send"), std::vector<Json>{(Json{{"email", "Ann@Example.COM"}})});
  // Verification also lowers the case, beyond ASCII too: the capital É of the address is sent as
  // é. The code loses its surrounding spaces.
  auto user = account::verify_code(w.app, " \u00c9LODIE@Example.COM ", std::string(" ") + FakeService::kCode + " ");
  ASSERT_TRUE(user) << user.error().full();
  EXPECT_EQ(w.bodies("/auth/otp/verify"),
            std::vector<Json>{(Json{{"email", "\u00e9lodie@example.com"}, {"otp", FakeService::kCode}})});
  EXPECT_EQ(w.saved(), std::optional<std::string>(FakeService::kToken));
  EXPECT_EQ(account::to_json(account::status(w.app))["state"], "signedIn");
}

TEST(SignInWithTheService, EveryVerificationReplyButAUsableTokenLeavesNothingSaved) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* text;
  };
  // A 200 is not enough: the token has to be a string that isn't empty. For failures, a wrong code
  // has its own text, other errors show the service's message, and a reply without one falls back
  // to the status.
  const Case cases[] = {
      {"a wrong code", 401, R"({"error":"invalid otp"})", "That code didn't work. Check it, or send a new one."},
      {"no token", 200, R"({"ok":true})", "Mivona didn't send back a session"},
      {"an empty token", 200, R"({"token":""})", "Mivona didn't send back a session"},
      {"a number for a token", 200, R"({"token":7})", "Mivona didn't send back a session"},
      {"a 503 without error", 503, R"({"detail":"x"})", "Mivona had a problem (503 Service Unavailable). Try again in a moment."},
      {"the service's own text", 429, R"({"error":"Too many codes. Wait a minute."})", "Too many codes. Wait a minute."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so no token or event can carry over from the one before.
    World w;
    w.service.reply_json("POST", "/auth/otp/verify", c.status, Json::parse(c.body));
    auto user = account::verify_code(w.app, "ann@example.com", "123456");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().full(), c.text);
    EXPECT_EQ(w.saved(), std::nullopt);
    EXPECT_TRUE(w.app.events_named("account").empty());
  }
}

TEST(SignInWithTheService, ASendAnsweredWithAnEmptyBodySucceeds) {
  World w;
  w.service.reply("POST", "/auth/otp/send", {.body = "", .status = 200});
  EXPECT_TRUE(account::send_code("ann@example.com"));
}

TEST(SignInWithTheService, AUserFetchThatFailsSavesNoToken) {
  World w;
  // The code itself is accepted and a token comes back, but the user request after it fails.
  // Saving the token before that request would leave a half-finished sign-in in the keyring.
  w.service.reply_json("GET", "/user", 500, Json::object());
  auto user = account::verify_code(w.app, "ann@example.com", FakeService::kCode);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().full(), "Mivona had a problem (500 Internal Server Error). Try again in a moment.");
  EXPECT_EQ(w.saved(), std::nullopt);
}

}  // namespace
