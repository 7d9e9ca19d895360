// The service client against the loopback fake service: the texts every failure reaches the
// user with, the user record, and where calls may go.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/account.hpp"
#include "../fixtures/fake_service.hpp"

namespace {

using testing_http::FakeService;
using testing_http::Route;

// Points MIVONA_API_URL somewhere for one test.
class ApiUrl {
 public:
  // The environment belongs to the whole process, and the 1 replaces a value that is already set.
  explicit ApiUrl(const std::string& url) { ::setenv("MIVONA_API_URL", url.c_str(), 1); }
  // Clears the variable and doesn't bring back an earlier value, so two of these must not overlap:
  // the first to end would take the address away from the other.
  ~ApiUrl() { ::unsetenv("MIVONA_API_URL"); }
};

// An unexpected success turns into a text that matches no case, so the comparison fails readably
// and error() is never called on a good result.
std::string failure_text(const mivona::Result<account::User>& r) { return r ? "(no failure)" : r.error().full(); }

Route json_route(int status, std::string body) {
  return Route{.body = std::move(body), .status = status, .headers = {{"Content-Type", "application/json"}}};
}

// The service's own words win only when "error" is a string; otherwise the text is built from the
// status. In the cut-short row just the ten bytes {"error":" arrive, which don't parse, yet the
// 401 was already received and is still reported. A code without a known phrase, such as 599,
// shows the placeholder.
TEST(AccountClient, RepliesOutside2xxGiveTheServiceErrorOrTheTextWithTheReasonPhrase) {
  struct Case {
    const char* name;
    Route route;
    const char* text;
    uint16_t status;
  };
  const Case cases[] = {
      {"error member", json_route(401, R"({"error":"Session expired"})"), "Session expired", 401},
      {"error member on 500", json_route(500, R"({"error":"We broke"})"), "We broke", 500},
      {"no error member", json_route(503, R"({"message":"down"})"),
       "Mivona had a problem (503 Service Unavailable). Try again in a moment.", 503},
      {"error is an object", json_route(404, R"({"error":{"code":1}})"),
       "Mivona had a problem (404 Not Found). Try again in a moment.", 404},
      {"error is a number", json_route(429, R"({"error":42})"),
       "Mivona had a problem (429 Too Many Requests). Try again in a moment.", 429},
      {"not JSON", Route{.body = "<html>Bad Gateway</html>", .status = 502},
       "Mivona had a problem (502 Bad Gateway). Try again in a moment.", 502},
      {"empty body", Route{.status = 500}, "Mivona had a problem (500 Internal Server Error). Try again in a moment.",
       500},
      {"unknown code", json_route(599, "{}"), "Mivona had a problem (599 <unknown status code>). Try again in a moment.",
       599},
      {"cut short, not 2xx", Route{.body = R"({"error":"Session expired"})", .status = 401, .cut_after = 10},
       "Mivona had a problem (401 Unauthorized). Try again in a moment.", 401},
  };
  for (const auto& c : cases) {
    FakeService service;
    ApiUrl url(service.url());
    service.reply("GET", "/user", c.route);
    auto r = account::fetch_user(FakeService::kToken);
    EXPECT_EQ(failure_text(r), c.text) << c.name;
    if (!r) {
      // The typed error has to stay reachable inside the general one, because callers decide by
      // its status and not by the text.
      const account::ApiError* e = account::api_error(r.error());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->status, c.status) << c.name;
      EXPECT_EQ(e->message, c.text) << c.name;
    }
  }
}

// Twelve bytes of the body are {"data":{"id, so the reply breaks off inside the record. The second
// route sends the same cut in chunks, where no length is announced and only the missing last chunk
// gives it away.
TEST(AccountClient, A2xxReplyCutShortIsAFailureToReachTheServiceNotAnEmptyUser) {
  const Route cut[] = {
      Route{.body = R"({"data":{"id":"64f1","email":"ann@example.com"}})", .cut_after = 12},
      Route{.body = R"({"data":{"id":"64f1","email":"ann@example.com"}})", .cut_after = 12,
            .framing = testing_http::Framing::chunked},
  };
  for (const auto& route : cut) {
    FakeService service;
    ApiUrl url(service.url());
    service.reply("GET", "/user", route);
    auto r = account::fetch_user(FakeService::kToken);
    ASSERT_FALSE(r) << "a body cut short must not read as a user";
    EXPECT_EQ(r.error().outer(), "couldn't reach Mivona");
    EXPECT_GT(r.error().chain().size(), 1u) << "the transport's own description follows";
    // No ApiError here even though a 2xx status came: that type is for replies the service
    // completed with a failing status.
    EXPECT_EQ(account::api_error(r.error()), nullptr);
  }
}

TEST(AccountClient, NoReplyFailsWithCouldntReachMivonaOverTheTransportError) {
  // A port that was open a moment ago and is closed now.
  std::string closed;
  {
    // The inner scope closes the server, and with it the port, before the address is used.
    testing_http::LoopbackServer gone;
    closed = gone.url();
  }
  {
    ApiUrl url(closed);
    auto r = account::fetch_user("t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "couldn't reach Mivona");
    // In plain words: the transfer library's own text is only logged.
    EXPECT_EQ(r.error().full(), "couldn't reach Mivona: the server didn't answer");
  }
  {
    ApiUrl url("");  // set but empty: nothing can be sent
    auto r = account::fetch_user("t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "couldn't reach Mivona");
    EXPECT_GT(r.error().chain().size(), 1u);
  }
}

TEST(AccountClient, AReplyThatDoesNotEndWithinTheTimeLimitIsAFailureToReachTheService) {
  FakeService service;
  ApiUrl url(service.url());
  // The reply's head and a few bytes come, then nothing until the fake ends: the limit must
  // strike whatever it is.
  service.reply("GET", "/user", Route{.body = R"({"data":{"id":"1"}})", .hold_after = 3});
  http::Client client = account::client();
  // Checks the limit the program really uses, then shortens it so that the test takes a fraction
  // of a second instead of 20.
  EXPECT_EQ(client.total_timeout, std::chrono::seconds(20));
  client.total_timeout = std::chrono::milliseconds(300);
  // The request is put together by hand because fetch_user takes no client, so the shorter limit
  // could not be handed to it.
  http::Request req;
  req.url = account::api_url() + "/user";
  req.headers.push_back(account::bearer(FakeService::kToken));
  auto r = account::fetch(client, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "couldn't reach Mivona");
  EXPECT_EQ(r.error().full(), "couldn't reach Mivona: the server didn't answer in time");
  // Lets go of the reply still being held, before the fake service is torn down.
  service.server().release();
}

// A member of the wrong type counts as absent and doesn't fail the call: id and email become
// empty, first name and plan null. The plan is read from plan.type, so a bare "pro" gives null,
// and only the exact "admin" grants the flag, not "Admin". A complete but empty 200 reply is an
// empty user, unlike one cut short.
TEST(AccountClient, TheUserRecordTakesOnlyWellTypedMembers) {
  struct Case {
    const char* reply;
    const char* json;
  };
  const Case cases[] = {
      {R"({"data":{"id":"u1","email":"a@b.c","first_name":"Ann","plan":{"type":"pro"},"permission":"admin"}})",
       R"({"id":"u1","email":"a@b.c","firstName":"Ann","plan":"pro","admin":true})"},
      {R"({"data":{"id":7,"email":null,"first_name":3,"plan":"pro","permission":"Admin"}})",
       R"({"id":"","email":"","firstName":null,"plan":null,"admin":false})"},
      {R"({"nothing":true})", R"({"id":"","email":"","firstName":null,"plan":null,"admin":false})"},
      {"", R"({"id":"","email":"","firstName":null,"plan":null,"admin":false})"},
  };
  for (const auto& c : cases) {
    FakeService service;
    ApiUrl url(service.url());
    service.reply("GET", "/user", Route{.body = c.reply, .status = 200});
    auto r = account::fetch_user(FakeService::kToken);
    // The text after << is evaluated only when the check fails, so error() isn't touched on a good
    // result.
    ASSERT_TRUE(r) << c.reply << ": " << r.error().full();
    EXPECT_EQ(account::to_json(*r).dump(), c.json) << c.reply;
  }
}

TEST(AccountClient, TheUserCallCarriesTheTokenAndTheUserAgent) {
  FakeService service;
  ApiUrl url(service.url());
  auto r = account::fetch_user(FakeService::kToken);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->email, "ann@example.com");
  // Taken before the second call below, so exactly one request is expected.
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/user");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + FakeService::kToken);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Mivona-Desktop/0.2.0");

  // No route is set in this test: the fake's own /user answer accepts its token and refuses any
  // other with a 401.
  auto refused = account::fetch_user("another-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Unauthorized");
  ASSERT_NE(account::api_error(refused.error()), nullptr);
  EXPECT_EQ(account::api_error(refused.error())->status, 401);
}

TEST(AccountClient, AnOverrideOtherThanHttpsOrLoopbackHttpSendsNothing) {
  FakeService service;
  // Searches from the end, since the first colon in the address belongs to "http:".
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  // Most of these carry the fake's live port, so a request that slipped through could show up
  // there. The host 127.0.0.1.example.com only begins like a loopback address, and comparing
  // prefixes would let it pass.
  const std::string refused[] = {
      "ftp://127.0.0.1:" + port,
      "file:///etc",
      "http://example.com",
      "http://127.0.0.1.example.com:" + port,
      "gopher://127.0.0.1:" + port,
  };
  for (const auto& base : refused) {
    ApiUrl url(base);
    auto r = account::fetch_user(FakeService::kToken);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().outer(), "couldn't reach Mivona") << base;
  }
  // Checked before the allowed call below, which the fake does record.
  EXPECT_TRUE(service.requests().empty()) << "nothing is sent to a refused address";

  // The name localhost must be accepted as well as the numeric address the other tests use.
  ApiUrl url("http://localhost:" + port);
  EXPECT_TRUE(account::fetch_user(FakeService::kToken)) << "http to this computer is allowed";
}

TEST(AccountClient, WithoutAnOverrideCallsGoToTheHttpsService) {
  ::unsetenv("MIVONA_API_URL");
  // The address is read afresh on each call: the override set next takes effect within the same
  // process.
  EXPECT_EQ(account::api_url(), "https://api.mivona.io");
  ApiUrl url("https://staging.example.com/");
  EXPECT_EQ(account::api_url(), "https://staging.example.com/") << "used as it stands, trailing slash and all";
}

TEST(AccountClient, FetchSendsAPreparedJsonRequestAndHandsBackTheReply) {
  FakeService service;
  ApiUrl url(service.url());
  http::Request req;
  req.method = "POST";
  req.url = account::api_url() + "/auth/otp/verify";
  // The code goes out as a JSON string, not a number, which would lose leading zeros.
  http::set_json_body(req, mivona::Json{{"email", "ann@example.com"}, {"otp", FakeService::kCode}});
  // No bearer header is added to this request, since the token is what its reply brings.
  auto r = account::fetch(account::client(), req);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ((*r)["token"], FakeService::kToken);
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"email":"ann@example.com","otp":"123456"})");
}

}  // namespace
