// The request layer: which addresses may be reached (redirects included), what a redirect to
// another origin keeps of the request, and how a reply cut short is reported.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "../fixtures/loopback_server.hpp"

namespace {

using testing_http::LoopbackServer;
using testing_http::Route;

TEST(HttpAddresses, OnlyHttpsOrHttpOnThisComputerMayBeReached) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.mivona.io/user", true},
      {"HTTPS://api.mivona.io", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://api.mivona.io/user", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"gopher://localhost/x", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(http::check_address(c.url)), c.allowed) << c.url;
}

TEST(HttpAddresses, ARedactedAddressKeepsNoCredentialsOrQuery) {
  EXPECT_EQ(http::redacted("https://user:secret@api.example.com:8443/v1?token=abc#frag"), "https://api.example.com:8443/v1");
  EXPECT_EQ(http::redacted("http://127.0.0.1:5/"), "http://127.0.0.1:5/");
}

TEST(HttpRedirects, ARedirectToAPlainHttpAddressOffThisComputerIsRefused) {
  LoopbackServer server;
  server.route("/start", Route{.redirect = "http://example.com/elsewhere"});
  server.route("/ftp", Route{.redirect = "ftp://127.0.0.1/file"});
  for (const char* path : {"/start", "/ftp"}) {
    http::Request req;
    req.url = server.url() + path;
    auto r = http::send({}, req);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().full().find("refused a redirect"), std::string::npos) << r.error().full();
  }
  EXPECT_EQ(server.requests().size(), 2u) << "only the first hops were made";
}

TEST(HttpRedirects, CredentialsStayBehindWhenARedirectLeavesTheOrigin) {
  LoopbackServer first, second;
  second.route("/there", Route{.body = "ok"});
  first.route("/same", Route{.redirect = "/here"});
  first.route("/here", Route{.redirect = second.url() + "/there"});
  http::Request req;
  req.url = first.url() + "/same";
  req.headers.push_back({"Authorization", "Bearer secret-token", true});
  req.headers.push_back({"X-Plain", "kept"});
  auto r = http::send({}, req);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  auto here = first.requests_for("/here");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].header("Authorization"), "Bearer secret-token") << "same origin keeps it";
  auto there = second.requests_for("/there");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header("Authorization")) << "another origin never sees the token";
  EXPECT_EQ(there[0].header("X-Plain"), "kept");
}

TEST(HttpRedirects, ASeeOtherTurnsAPostIntoAGetAndATemporaryRedirectKeepsIt) {
  LoopbackServer server;
  server.route("/see-other", Route{.status = 303, .redirect = "/result"});
  server.route("/temporary", Route{.status = 307, .redirect = "/result"});
  server.route("/result", Route{.body = "done"});
  for (auto [path, method, body] : {std::tuple{"/see-other", "GET", ""}, std::tuple{"/temporary", "POST", "{\"a\":1}"}}) {
    http::Request req;
    req.method = "POST";
    req.url = server.url() + path;
    http::set_json_body(req, mivona::Json{{"a", 1}});
    auto r = http::send({}, req);
    ASSERT_TRUE(r) << r.error().full();
    auto got = server.requests_for("/result");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, method) << path;
    EXPECT_EQ(got.back().body, body) << path;
  }
}

TEST(HttpSend, ABodyCutShortKeepsTheStatusAndSaysWhy) {
  LoopbackServer server;
  server.route("/cut", Route{.body = std::string(1000, 'x'), .cut_after = 100});
  http::Request req;
  req.url = server.url() + "/cut";
  auto r = http::send({}, req);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->cut_short);
  EXPECT_LT(r->body.size(), 1000u);
}

TEST(HttpSend, AnErrorTextNeverHoldsAHeaderValue) {
  std::string closed;
  {
    LoopbackServer gone;
    closed = gone.url();
  }
  http::Request req;
  req.url = closed + "/user";
  req.headers.push_back({"Authorization", "Bearer secret-token", true});
  auto r = http::send({}, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full().find("secret-token"), std::string::npos) << r.error().full();
}

}  // namespace
