// Hostile JSON at the program's edges: the one reader's bounds on depth and size, a settings
// file past them at start-up (set aside like any unreadable file, never a crash or a runaway
// write), and a web reply past them or not JSON at all (an error, never an empty answer).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../fixtures/fake_service.hpp"
#include "base/json_bounds.hpp"
#include "core/account.hpp"
#include "core/notes.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/autostart/fake/fake_autostart.hpp"
#include "platform/fakes.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "setup_start.hpp"
#include "stores_support.hpp"

namespace {

using mivona::Json;
using platform::fake::FakeApp;
using stores_test::TempDir;
namespace fs = std::filesystem;

// The innermost list holds `inside`, and a plain value there adds no level: nested(2, "1") is
// [[1]] and nested(2) is [[]].
std::string nested(size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// An object of `count` distinct keys.
std::string many_keys(size_t count) {
  std::string text = "{";
  // The comma goes before each key but the first, since JSON allows none at the end: a count of 2
  // gives {"k0":0,"k1":0}.
  for (size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// A list of `count` values.
std::string many_values(size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text + "]";
}

// What the reader answers: "ok" or its error.
std::string read(std::string_view text, bool strict) {
  auto parsed = strict ? mivona::parse_json_strict(text) : mivona::parse_json(text);
  return parsed ? "ok" : parsed.error().full();
}

TEST(BoundedJson, DepthAndSizeAreRefusedWhileReadingAndEverythingWithinStillReads) {
  const std::string too_deep = "the JSON text nests deeper than 128 levels";
  const std::string too_many = "the JSON text holds more than 100000 values";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The cases sit on both sides of each bound. A flat list of exactly 100,000 values reads, so the
  // outermost container isn't counted. The pair of lists has 100,000 zeros, which would just fit,
  // but the two inner lists count as values too and make 100,002.
  const Case cases[] = {
      {"128 levels", nested(128, "1"), "ok"},
      {"129 levels", nested(129), too_deep},
      {"100,000 levels", nested(100'000), too_deep},
      {"objects 129 deep", [] {
         std::string t;
         for (int i = 0; i < 129; ++i) t += "{\"a\":";
         return t + "1" + std::string(129, '}');
       }(),
       too_deep},
      {"100,000 values", many_values(100'000), "ok"},
      {"100,001 values", many_values(100'001), too_many},
      {"200,000 keys", many_keys(200'000), too_many},
      {"values counted across containers", "[" + many_values(50'000) + "," + many_values(50'000) + "]", too_many},
      {"a key given twice", R"({"a":1,"a":2})", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one case where the readers part: a repeated key is an error for the strict reader and is
    // accepted by the other.
    EXPECT_EQ(read(c.text, false), c.name == "a key given twice" ? "ok" : c.expected);
    EXPECT_EQ(read(c.text, true), c.expected);
  }
}

TEST(BoundedJson, ManyKeysKeepTheirOrderAndTheLastRepeatWinsInTheFirstsPlace) {
  // Past the linear search's few members the index takes over; order and repeats read the same.
  std::string text = "{";
  // Keys run down from k39 (i = 0) to k0 (i = 39), so a reader that sorted them would be found
  // out. The comma after the last pair joins on the two repeats added next.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(39 - i) + "\":" + std::to_string(i) + ",";
  text += R"("k39":"last","k0":{"x":[1,{"y":2}]}})";
  auto parsed = mivona::parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error().full();
  // 42 pairs were written, two of them repeats, which leaves 40 members.
  ASSERT_EQ(parsed->size(), 40u);
  EXPECT_EQ(parsed->begin().key(), "k39");
  EXPECT_EQ(parsed->at("k39"), "last");
  EXPECT_EQ(parsed->at("k0"), Json::parse(R"({"x":[1,{"y":2}]})"));
  EXPECT_EQ(std::prev(parsed->end()).key(), "k0");
  // Both k39 and k0 repeat; the strict reader names the one it meets first.
  EXPECT_EQ(mivona::parse_json_strict(text).error().full(), "duplicate field `k39`");

  std::vector<std::pair<std::string, std::string>> repeats;
  // The callback gets the repeated key and the member of the outer object it lies in: `b` inside
  // `a` gives (b, a), and a repeat in the outer object itself gives (c, c).
  auto noted = mivona::parse_json_noting_repeats(R"({"a":{"b":1,"b":2},"c":3,"c":4})",
                                                 [&](const std::string& k, const std::string& m) { repeats.emplace_back(k, m); });
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, Json::parse(R"({"a":{"b":2},"c":4})"));
  EXPECT_EQ(repeats, (std::vector<std::pair<std::string, std::string>>{{"b", "a"}, {"c", "c"}}));

  // A long unreadable string is not quoted whole in the error.
  auto cut = mivona::parse_json("\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(cut);
  // The string has 1,048,576 characters and no closing quote, so the error has to cut what it
  // cites to stay below 300.
  EXPECT_LT(cut.error().full().size(), 300u);
}

TEST(BoundedJson, ValuesMadeInMemoryAreCheckedWithoutRecursion) {
  Json deep = Json::array();
  Json* at = &deep;
  // The list just added becomes the next parent. Each list gets a single child, so no later growth
  // moves the one `at` points to. With the outer list this makes 201 levels.
  for (int i = 0; i < 200; ++i) at = &at->emplace_back(Json::array());
  EXPECT_EQ(mivona::check_json_bounds(deep).error().full(), "the value nests deeper than 128 levels");
  // The two checks agree at the edge: the deepest text the reader accepts also passes here.
  EXPECT_TRUE(mivona::check_json_bounds(*mivona::parse_json(nested(128))));
  EXPECT_EQ(mivona::check_json_bounds(Json(std::vector<int>(100'001, 1))).error().full(),
            "the value holds more than 100000 values");
}

// ---------------------------------------------------------------------------------------------
// The settings file at start-up

FakeApp app_in(const fs::path& dir) { return FakeApp(platform::Paths{dir, {}, {}, {}}); }

using setup_test::start;

TEST(BoundedJsonAtStartUp, ASettingsFilePastTheBoundsIsSetAsideAndTheProgramStartsOnDefaults) {
  // `sounds` is false here and true by default, so the checks below can tell whether this record
  // or the defaults are in force.
  const std::string record = R"("sounds": false, "customWords": "Quarvik", "migrated": )" +
                             std::to_string(settings::MIGRATIONS);
  struct Case {
    std::string name;
    std::string file;
    bool set_aside;
  };
  // The deep part lies inside the settings record in one case and beside it in another; either
  // makes the whole file unreadable. Twenty levels beside the record, within the file's own
  // object, make 21 and do no harm.
  const Case cases[] = {
      {"an unknown member nested 100,000 deep", "{\"settings\": {" + record + ", \"x\": " + nested(100'000) + "}}\n", true},
      {"a member of the file nested 10,000 deep", "{\"settings\": {" + record + "}, \"x\": " + nested(10'000) + "}\n", true},
      {"200,000 members", many_keys(200'000) + "\n", true},
      {"a member of the file within the bounds", "{\"settings\": {" + record + "}, \"x\": " + nested(20) + "}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a file set aside in one isn't counted in the next.
    TempDir dir;
    stores_test::write_file(dir.path() / "settings.json", c.file);
    FakeApp app = app_in(dir.path());
    ASSERT_TRUE(start(app));
    auto kept = stores_test::files_starting(dir.path(), "settings.json.unreadable-");
    // Fatal on a mismatch, because kept[0] is read below.
    ASSERT_EQ(kept.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) {
      EXPECT_EQ(stores_test::read_file(kept[0]), c.file) << "the unreadable file was not kept whole";
      EXPECT_TRUE(settings::load(app).sounds) << "the defaults are in force";
    } else {
      EXPECT_FALSE(settings::load(app).sounds) << "the readable record is in force";
      EXPECT_EQ(settings::load(app).custom_words, "Quarvik");
    }
    // Writing the record again stays small: nothing deep is carried into the new file.
    ASSERT_TRUE(settings::update(app, [](settings::Settings& s) { s.custom_words = "Brindle"; }));
    // A deep member carried over would show here: even nested(10,000) takes 20,000 characters,
    // above this limit of 16,384.
    EXPECT_LT(fs::file_size(dir.path() / "settings.json"), 16384u);
    EXPECT_EQ(settings::load(app).custom_words, "Brindle");
  }
}

// ---------------------------------------------------------------------------------------------
// Web replies, from the loopback stand-in of the service

struct Service {
  // Members are built in this order: `fakes` needs `app` to install into, and the constructor's
  // body needs all three.
  testing_http::FakeService service;
  FakeApp app;
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  Service() {
    ::setenv("MIVONA_API_URL", service.url().c_str(), 1);
    app.manage(std::make_shared<account::Session>());
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which gtest
    // can't do in a constructor.
    EXPECT_TRUE(fakes.keyring->write(account::kKeyringService, account::kKeyringAccount, testing_http::FakeService::kToken));
  }
  // The variable belongs to the whole process, so it must not outlast this object. A destructor's
  // body runs before the members are destroyed, so it is cleared while the service still exists.
  ~Service() { ::unsetenv("MIVONA_API_URL"); }
};

TEST(BoundedJsonWebReplies, AReplyThatIsNotJsonOrPastTheBoundsFailsAsUnreadableNotAsAnEmptyList) {
  const std::string unreadable(account::kUnreadableReply);
  struct Case {
    std::string name;
    std::string body;
    std::string expected;  // "2 notes" or the error
  };
  // The 200,000 keys follow an empty `notes` list; substr(1) drops their opening brace so that
  // they join the same object. A reader that gave up quietly there would show "0 notes" instead of
  // the error.
  const Case cases[] = {
      {"notes", R"({"notes":[{"id":"a"},{"id":"b"}],"pagination":{"has_next":false}})", "2 notes"},
      {"a web page", "<html><body>Sign in to the network</body></html>", unreadable},
      {"cut in the middle", R"({"notes":[{"id":"a"},)", unreadable},
      {"200,000 keys", "{\"notes\":[]," + many_keys(200'000).substr(1), unreadable},
      {"nested 100,000 deep", "{\"notes\":" + nested(100'000) + "}", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    // Status 200 in each case leaves the body as the reason for a failure.
    s.service.reply("GET", "/notes", {.body = c.body, .status = 200});
    auto page = notes::list(s.app, 1, "");
    EXPECT_EQ(page ? std::to_string(page->notes.size()) + " notes" : page.error().full(), c.expected);
  }
}

TEST(BoundedJsonWebReplies, AnEmptySuccessfulReplyStillReadsAsNothingToSay) {
  Service s;
  // An empty body with status 200 counts as success for this request, while text that isn't JSON
  // is an error under the same status.
  s.service.reply("POST", "/auth/otp/send", {.body = "", .status = 200});
  EXPECT_TRUE(account::send_code("ann@example.com"));
  s.service.reply("POST", "/auth/otp/send", {.body = "sent!", .status = 200});
  EXPECT_EQ(account::send_code("ann@example.com").error().full(), account::kUnreadableReply);
}

}  // namespace
