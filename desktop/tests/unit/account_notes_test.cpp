// Reading the account's notes from the loopback stand-in of the web service: how the service's
// loosely shaped replies become the pages' records, the list's query, and the note-id check
// that comes before anything is asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../fixtures/fake_service.hpp"
#include "core/account.hpp"
#include "core/commands.hpp"
#include "core/notes.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"

namespace {

using mivona::Json;
using testing_http::FakeService;

// One signed-in or signed-out program with its own service. The service's address goes through an
// environment variable, which the whole process shares, so only one World may exist at a time; the
// tests below keep each in its own scope. The order of the members matters too: the fakes are
// installed into app, which must exist by then.
struct World {
  FakeService service;
  platform::fake::FakeApp app;
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  explicit World(bool signed_in = true) {
    ::setenv("MIVONA_API_URL", service.url().c_str(), 1);
    // Each World gets a new session, so nothing a former one remembered about the sign-in carries
    // over.
    app.manage(std::make_shared<account::Session>());
    // Signing in is no more than a token in the fake keyring, where the account code looks for it.
    // No request is made for it, so paths() starts out empty either way.
    if (signed_in) {
      EXPECT_TRUE(fakes.keyring->write(account::kKeyringService, account::kKeyringAccount, FakeService::kToken));
    }
  }
  ~World() { ::unsetenv("MIVONA_API_URL"); }
  // In the order received, with the query still attached, so a comparison with a whole list also
  // proves that nothing else was asked.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.path);
    return out;
  }
};

// Three rules are easy to break. "_id" is used when "id" is empty, but a record with neither is no
// note. The style inside "options" wins over the outer one even when it is empty. An empty
// transcript or audio becomes null, while an empty source stays an empty string.
TEST(AccountNoteFromService, EachFieldFollowsItsRule) {
  struct Case {
    const char* name;
    const char* api;
    const char* expected;  // the page's record, or null when it isn't a note
  };
  const Case cases[] = {
      {"a full note", R"({"id":"n1","title":"Plan","status":"processing","options":{"style":"summary"},"style":"x",
        "createdAt":"2026-01-02T03:04:05Z","content":"# Plan","transcript":"we plan","audio":"https://cdn.example/a.m4a",
        "meta":{"source":"desktop"}})",
       R"({"id":"n1","title":"Plan","status":"processing","style":"summary","createdAt":"2026-01-02T03:04:05Z",
        "content":"# Plan","transcript":"we plan","audio":"https://cdn.example/a.m4a","source":"desktop",
        "url":"https://mivona.io/app/notes/n1"})"},
      {"the bare minimum", R"({"id":"n2"})",
       R"({"id":"n2","title":"","status":"done","style":null,"createdAt":"","content":"","transcript":null,
        "audio":null,"source":null,"url":"https://mivona.io/app/notes/n2"})"},
      {"an empty id falls back to _id", R"({"id":"","_id":"m3","style":"meeting","title":"","meta":{"source":""}})",
       R"({"id":"m3","title":"","status":"done","style":"meeting","createdAt":"","content":"","transcript":null,
        "audio":null,"source":"","url":"https://mivona.io/app/notes/m3"})"},
      {"empty strings and wrong types count as absent",
       R"({"id":"n4","title":5,"status":"","options":{"style":7},"createdAt":"","content":"","transcript":"","audio":"",
        "meta":"desktop"})",
       R"({"id":"n4","title":"","status":"done","style":null,"createdAt":"","content":"","transcript":null,
        "audio":null,"source":null,"url":"https://mivona.io/app/notes/n4"})"},
      {"an empty options style wins over style", R"({"id":"n5","options":{"style":""},"style":"summary"})",
       R"({"id":"n5","title":"","status":"done","style":"","createdAt":"","content":"","transcript":null,
        "audio":null,"source":null,"url":"https://mivona.io/app/notes/n5"})"},
      {"no id at all", R"({"_id":"","title":"Lost"})", nullptr},
      {"a number for an id", R"({"id":42})", nullptr},
      {"not an object", R"(["n6"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto note = notes::AccountNote::from_api(Json::parse(c.api));
    if (!c.expected) {
      EXPECT_FALSE(note.has_value());
      continue;
    }
    ASSERT_TRUE(note.has_value());
    const Json made = notes::to_json(*note);
    EXPECT_EQ(made, Json::parse(c.expected));
    // The keys are also compared as a list, which pins the order in which to_json writes them.
    std::vector<std::string> keys;
    for (const auto& [k, v] : made.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "status", "style", "createdAt", "content", "transcript",
                                              "audio", "source", "url"}));
  }
}

// The search is trimmed, cut to 100 characters and then form-encoded. The cut counts characters,
// not bytes, and the trim also takes the wide space U+3000.
TEST(AccountNotesQuery, PageAndSearchBecomeTheFormEncodedQuery) {
  const std::string emoji = "\xF0\x9F\x8E\x89";  // one character, four bytes
  // The emoji and 149 letters make 150 characters in 153 bytes. The first 100 characters are the
  // emoji and 99 letters, the last of them "u"; a cut at 100 bytes would keep only 96 letters.
  std::string long_search = emoji;
  for (int i = 0; i < 149; ++i) long_search += char('a' + i % 26);
  // The emoji's four bytes are encoded one by one, yet count as a single character towards the
  // 100.
  std::string first_hundred = "%F0%9F%8E%89";
  for (int i = 0; i < 99; ++i) first_hundred += char('a' + i % 26);
  struct Case {
    const char* name;
    uint32_t page;
    std::string search;
    std::string query;
  };
  const Case cases[] = {
      {"page 0 counts as 1", 0, "", "page=1&limit=50"},
      {"page 1", 1, "", "page=1&limit=50"},
      {"page 2", 2, "", "page=2&limit=50"},
      {"a blank search sends none", 3, " \t\n\u3000", "page=3&limit=50"},
      {"spaces become plus signs", 1, "a b", "page=1&limit=50&search=a+b"},
      {"trimmed before it is cut", 1, "  standup notes  ", "page=1&limit=50&search=standup+notes"},
      {"150 characters keep their first 100, emoji whole", 1, long_search, "page=1&limit=50&search=" + first_hundred},
      {"reserved characters are encoded", 1, "a&b=c+d/é", "page=1&limit=50&search=a%26b%3Dc%2Bd%2F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notes::imp::list_query(c.page, c.search), c.query);
  }
}

// An entry without an id is skipped and the rest keep their order, so three entries can give the
// ids "a" and "b". The two parts of the reply are read apart from each other: when "notes" isn't a
// list, the page is empty but can still announce another one.
TEST(AccountNotesList, NotesAreReadInOrderAndOnlyTheValueTrueMeansAnotherPage) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::string> ids;
    bool has_more;
  };
  const Case cases[] = {
      {"has_next true", R"({"notes":[{"id":"a"},{"title":"no id"},{"_id":"b"}],"pagination":{"has_next":true}})",
       {"a", "b"}, true},
      {"has_next false", R"({"notes":[{"id":"a"}],"pagination":{"has_next":false}})", {"a"}, false},
      {"has_next as the word true", R"({"notes":[],"pagination":{"has_next":"true"}})", {}, false},
      {"has_next as 1", R"({"notes":[],"pagination":{"has_next":1}})", {}, false},
      {"no pagination", R"({"notes":[{"id":"c"}]})", {"c"}, false},
      {"notes not a list", R"({"notes":{"id":"a"},"pagination":{"has_next":true}})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A World for each case keeps the request log down to this case's single request.
    World w;
    w.service.reply("GET", "/notes", {.body = c.reply, .status = 200});
    auto page = notes::list(w.app, 2, " a b ");
    ASSERT_TRUE(page) << page.error().full();
    std::vector<std::string> ids;
    for (const auto& n : page->notes) ids.push_back(n.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->has_more, c.has_more);
    // Page 2 and the search " a b " must arrive trimmed and encoded, in one request.
    ASSERT_EQ(w.paths(), std::vector<std::string>{"/notes?page=2&limit=50&search=a+b"});
    EXPECT_EQ(w.service.requests()[0].header("Authorization"), std::string("Bearer ") + FakeService::kToken);
  }
}

TEST(AccountNotesList, FailuresAreTheServicesOrTheSignInText) {
  {
    // Without a token the call must fail before it reaches the service, hence the check for no
    // requests.
    World w(false);
    auto page = notes::list(w.app, 1, "");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().full(), "Sign in to Mivona first");
    EXPECT_TRUE(w.paths().empty());
  }
  {
    World w;
    // This reply has no "error" field, so the user sees the general text with the status. Replies
    // that do have one are shown in the service's own words, as the NoteOptions tests below check.
    w.service.reply_json("GET", "/notes", 503, {{"detail", "x"}});
    auto page = notes::list(w.app, 1, "");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().full(), "Mivona had a problem (503 Service Unavailable). Try again in a moment.");
  }
}

// The near misses are 23 digits, 25 digits, 24 characters ending in "g", and 23 digits with a line
// break as the 24th character. The path shows why the check comes first: the id becomes part of
// the request's address.
TEST(AccountNoteById, AnIdThatIsNot24HexDigitsIsRefusedBeforeAnyRequestEvenSignedOut) {
  const char* bad[] = {"abc", "", "64f1c2a9e4b0a1b2c3d4e5f", "64f1c2a9e4b0a1b2c3d4e5f60", "64f1c2a9e4b0a1b2c3d4e5fg",
                       "../../../user/xxxxxxxxxxx", "64f1c2a9e4b0a1b2c3d4e5f\n"};
  for (bool signed_in : {true, false}) {
    for (const char* id : bad) {
      SCOPED_TRACE(std::string(id) + (signed_in ? " signed in" : " signed out"));
      World w(signed_in);
      // Signing in has already used the keyring, so the calls are counted from here rather than
      // from zero.
      const size_t keyring_calls = w.fakes.keyring->calls().size();
      auto note = notes::get(w.app, id);
      ASSERT_FALSE(note);
      EXPECT_EQ(note.error().full(), std::string("not a note id: ") + id);
      EXPECT_TRUE(w.paths().empty());
      EXPECT_EQ(w.fakes.keyring->calls().size(), keyring_calls) << "the id is checked before the session";
    }
  }
}

TEST(AccountNoteById, AGoodIdIsReadOrFailsWithAClearText) {
  // Capital hex digits are accepted, and the id is sent on as it was given, not turned into small
  // letters.
  const std::string id = "64F1C2A9E4B0A1B2C3D4E5F6";
  {
    World w;
    auto note = notes::get(w.app, id);
    ASSERT_TRUE(note) << note.error().full();
    EXPECT_EQ(note->id, id);
    EXPECT_EQ(note->url, "https://mivona.io/app/notes/" + id);
    EXPECT_EQ(w.paths(), std::vector<std::string>{"/notes/" + id});
  }
  {
    World w(false);
    auto note = notes::get(w.app, id);
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().full(), "Sign in to Mivona first");
    EXPECT_TRUE(w.paths().empty());
  }
  // All three replies have status 200, so the failure comes from reading them: no note at all, a
  // note without an id, and a note that isn't an object.
  for (const char* reply : {R"({"ok":true})", R"({"note":{"title":"no id"}})", R"({"note":"x"})"}) {
    SCOPED_TRACE(reply);
    World w;
    w.service.reply("GET", "/notes/" + id, {.body = reply, .status = 200});
    auto note = notes::get(w.app, id);
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().full(), "Mivona sent back a note it couldn't read");
  }
}

// A style needs a text id and a name, or it is left out without failing the others. Its
// description is "desc_short" if given, else "description", else null.
TEST(NoteOptions, StylesAndTheUsersDefaultsAreReadLeniently) {
  World w;
  w.service.reply_json("GET", "/styles", 200,
                       Json::parse(R"({"styles":[{"id":"summary","name":"Summary","desc_short":"Short","description":"Long"},
                                                 {"id":"meeting","name":"Meeting","description":"For calls"},
                                                 {"id":"bare","name":"Bare"},
                                                 {"id":"nameless"},
                                                 {"id":5,"name":"Five"}]})"));
  // The user's "Meeting" must come out as "meeting", the id in the list above. No default language
  // is set here, so "auto" takes its place.
  w.service.user = {{"id", "u1"}, {"default_style", "Meeting"}};
  auto o = notes::options(w.app);
  ASSERT_TRUE(o) << o.error().full();
  EXPECT_EQ(notes::to_json(*o), Json::parse(R"({"styles":[{"id":"summary","name":"Summary","description":"Short"},
                                                           {"id":"meeting","name":"Meeting","description":"For calls"},
                                                           {"id":"bare","name":"Bare","description":null}],
                                                "defaultStyle":"meeting","defaultLanguage":"auto"})"));
}

// The options are built from two requests, /styles and /user. Each is made to fail in turn, and
// the error must be that request's own, with no half-filled result.
TEST(NoteOptions, AnyFailedRequestFailsTheWholeAndNoSessionAsksNothing) {
  {
    World w;
    w.service.reply_json("GET", "/styles", 500, {{"error", "styles are down"}});
    auto o = notes::options(w.app);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().full(), "styles are down");
  }
  {
    World w;
    w.service.reply_json("GET", "/user", 502, {{"error", "user is down"}});
    auto o = notes::options(w.app);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().full(), "user is down");
  }
  {
    World w;
    // A reply that isn't JSON is no answer, not an empty list of styles.
    w.service.reply("GET", "/styles", {.body = "not json", .status = 200});
    // The user's record is a good one here, so the failure can only come from the styles.
    w.service.user = {{"id", "u1"}, {"default_language", "de"}};
    auto o = notes::options(w.app);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().full(), account::kUnreadableReply);
  }
  {
    World w(false);
    auto o = notes::options(w.app);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().full(), "Sign in to Mivona first");
    EXPECT_TRUE(w.paths().empty());
  }
}

// Goes through the command table as a page's call does, to check the names of the commands, their
// arguments and the shape of the answers.
TEST(AccountNotesCommands, ThePagesGetTheRecordsOrTheFullError) {
  World w;
  commands::Table table;
  notes::register_commands(table);
  // The responder is shared: the invocation takes one reference into the table, and the test keeps
  // the other to read the answer. wait() is called after run_on_main has returned, so the function
  // given to it never sits waiting for the answer.
  auto call = [&](const std::string& name, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, "main", std::move(args), {}, reply};
    EXPECT_TRUE(w.app.run_on_main([&] { table.handle(w.app, std::move(inv)); }));
    return reply->wait();
  };
  EXPECT_EQ(call("get_account_notes", {{"page", 0}, {"search", ""}}),
            platform::Responder::Answer(Json::parse(R"({"notes":[],"hasMore":false})")));
  auto bad = call("get_account_note", {{"id", "abc"}});
  // An answer holds JSON at index 0 and an error text at index 2. The index is asserted first
  // because std::get throws when another alternative is held.
  ASSERT_EQ(bad.index(), 2u);
  EXPECT_EQ(std::get<2>(bad), "not a note id: abc");
  auto options = call("get_note_options", Json::object());
  ASSERT_EQ(options.index(), 0u);
  // This World leaves the service's user as it is, so "summary" is the default style that comes
  // without any setup.
  EXPECT_EQ(std::get<0>(options)["defaultStyle"], "summary");
}

}  // namespace
