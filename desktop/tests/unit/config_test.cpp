// The compiled-in configuration, the embedded page table and the application protocol's
// rules (lookup, fallbacks, MIME types, security policy), without a display.
#include <gtest/gtest.h>
#include <pthread.h>

#include <map>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "platform/app/protocol.hpp"

namespace {

using platform::Bytes;

// The length comes from the view, not from a terminator, so content with embedded NUL bytes
// survives the round trip through text() below.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A table made the way the generator makes it.
struct TestTable {
  // Entries built from this struct point into paths and packed, so both must stay unchanged once
  // entries is filled. A copied TestTable would still have entries pointing into the original's
  // storage.
  std::vector<std::string> paths;
  std::vector<Bytes> packed;
  std::vector<config::assets::Entry> entries;
  config::assets::Index index;

  // The map hands over its keys sorted and without duplicates. Entry i, paths[i] and packed[i]
  // describe the same file, and the index is built from that same order.
  explicit TestTable(const std::map<std::string, std::string>& files) {
    for (const auto& [p, content] : files) {
      paths.push_back(p);
      packed.push_back(config::assets::compress(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    }
    // This needs its own loop: growing paths or packed can move the strings and vectors, and a
    // c_str() taken in the first loop could then dangle.
    for (size_t i = 0; i < paths.size(); ++i) entries.push_back({paths[i].c_str(), packed[i].data(), packed[i].size()});
    index = config::assets::build_index(paths);
  }
  // A view, not a copy: it carries raw pointers to the entries and the index slots, so the
  // TestTable has to outlive any EmbeddedAssets made from the result.
  config::assets::Table table() const {
    return {entries.data(), entries.size(), index.slots.data(), index.slots.size(), index.seed};
  }
};

// Shared by the lookup, fallback and policy tests. The indicator page has two style elements, one
// with an attribute, the script has style tags inside a string, and the model's length is given
// explicitly because its last byte is NUL. Changing the indicator's styles also changes the hashes
// expected in the policy test.
const std::map<std::string, std::string> kSite = {
    {"/index.html", "<!doctype html><title>main</title>"},
    {"/debug.html", "<!doctype html><title>debug</title>"},
    {"/engine.html", "<!doctype html><title>engine</title>"},
    {"/indicator.html", "<!doctype html><style>body{background:transparent}</style><style media=\"x\">#a{color:red}</style>"},
    {"/notes/index.html", "<!doctype html><title>notes</title>"},
    {"/assets/main-dPna3HPx.js", "console.log('<style>x</style>')"},
    {"/models/silero_vad.onnx", std::string("\x08\x07\x12\x00", 4)},
};

// Exercises the raw table, below the fallbacks: "/notes" and "/" are misses here although serve()
// answers both with a page.
TEST(EmbeddedAssets, LookupMatchesWholePathsOnly) {
  TestTable t(kSite);
  config::assets::EmbeddedAssets assets(t.table());
  for (const auto& [path, content] : kSite) {
    auto got = assets.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(text(*got), content) << path;
  }
  // Near misses of stored paths: one character short, an extra slash, no leading slash, another
  // case, a missing or longer extension. A hash slot alone can't prove a match, so the whole path
  // has to be compared.
  for (std::string_view miss : {"/index.htm", "/index.html/", "index.html", "/INDEX.html", "/assets/main-dPna3HPx",
                                "/assets/main-dPna3HPx.js.map", "/notes", "/notes/", "", "/"}) {
    EXPECT_FALSE(assets.get(miss)) << miss;
  }
  // Many paths, every one found, no stranger found.
  std::map<std::string, std::string> many;
  // Each file's content is its own number, so a lookup that lands on a neighbour's entry shows up
  // as wrong text. Names run from 0 to 299, which makes file-300 the nearest name that is absent.
  for (int i = 0; i < 300; ++i) many["/assets/file-" + std::to_string(i) + ".js"] = std::to_string(i);
  TestTable big(many);
  config::assets::EmbeddedAssets big_assets(big.table());
  for (const auto& [p, c] : many) EXPECT_EQ(text(*big_assets.get(p)), c);
  EXPECT_FALSE(big_assets.get("/assets/file-300.js"));
  // With neither entries nor slots there is nothing to probe, and the lookup must still answer
  // "missing".
  config::assets::EmbeddedAssets empty(config::assets::Table{});
  EXPECT_FALSE(empty.get("/index.html"));
}

TEST(EmbeddedAssets, DamagedStreamCountsAsMissing) {
  TestTable t(kSite);
  // Only the entry records are copied. Their path and data pointers still lead into t, so t and
  // this vector must both live as long as the assets object.
  auto truncated = t.entries;
  for (auto& e : truncated) {
    // The path stays intact and three bytes go from the end of its compressed stream, so the entry
    // is still found and it is the decompression that fails.
    if (std::string_view(e.path) == "/debug.html") e.size -= 3;
  }
  config::assets::Table table = t.table();
  // Slots and seed still come from t. They stay valid because the copied entries have the same
  // order and paths.
  table.entries = truncated.data();
  config::assets::EmbeddedAssets assets(table);
  EXPECT_FALSE(assets.get("/debug.html"));
  Bytes garbage = bytes("not brotli at all");
  EXPECT_FALSE(config::assets::decompress(garbage.data(), garbage.size()));
  // The request goes on to the fallbacks and ends at the main page.
  auto reply = platform::protocol::serve(assets, "/debug", {});
  // "/debug" would normally reach "/debug.html", as the next test shows. With that stream broken,
  // the resolver has to treat it like an absent file and carry on instead of giving up.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->path, "/index.html");
}

// Runs serve() over request and served-path pairs, checking both the path it reports and the body,
// so a right name with another file's content fails too.
TEST(Protocol, RequestPathsResolveWithTheFallbacks) {
  TestTable t(kSite);
  config::assets::EmbeddedAssets assets(t.table());
  // An exact file wins. Otherwise a trailing slash is ignored, a missing leading slash is
  // tolerated, and ".html" or "/index.html" may complete the name: "/debug/" gives "/debug.html"
  // and "/notes" gives "/notes/index.html". What still matches nothing gets the main page, even a
  // script name that is one letter too long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/debug", "/debug.html"},
      {"/debug/", "/debug.html"},
      {"debug.html", "/debug.html"},
      {"/notes", "/notes/index.html"},
      {"/notes/", "/notes/index.html"},
      {"/nowhere", "/index.html"},
      {"/nowhere.html", "/index.html"},
      {"/assets/main-dPna3HPx.js", "/assets/main-dPna3HPx.js"},
      {"/assets/main-dPna3HPx.jsx", "/index.html"},
      {"/models/silero_vad.onnx", "/models/silero_vad.onnx"},
  };
  for (const auto& [request, served] : cases) {
    auto reply = platform::protocol::serve(assets, request, {});
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->path, served) << request;
    // The at() call throws for a path absent from kSite, so the expected paths in the table must
    // name files of the site.
    EXPECT_EQ(text(reply->body), kSite.at(served)) << request;
  }
  // The last fallback is itself a file in the table. Without it there is no reply at all, and
  // callers have to handle that.
  config::assets::EmbeddedAssets empty(config::assets::Table{});
  EXPECT_FALSE(platform::protocol::serve(empty, "/", {}));
}

TEST(Protocol, MimeTypesFollowExtensionThenContent) {
  // The first nine rows have empty content, so the extension alone must decide; ".MJS" shows that
  // its case doesn't matter. The last four have no extension and are judged by their bytes: an
  // HTML doctype after leading spaces, the WebAssembly magic number, readable text, and binary
  // data as the remainder.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/index.html", "", "text/html"},
      {"/assets/a-1.js", "", "text/javascript"},
      {"/assets/a.MJS", "", "text/javascript"},
      {"/assets/style-BSK_eYce.css", "", "text/css"},
      {"/assets/ort-wasm-simd-threaded-DcHrbrbl.wasm", "", "application/wasm"},
      {"/assets/f-latin-wght-normal-eXO_dkmS.woff2", "", "font/woff2"},
      {"/models/silero_vad.onnx", "", "application/octet-stream"},
      {"/icon.svg", "", "image/svg+xml"},
      {"/x.json", "", "application/json"},
      {"/page", "  <!DOCTYPE html><p>", "text/html"},
      {"/blob", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"/notes", "plain words\n", "text/plain"},
      {"/bin", std::string("\x01\x02\xff", 3), "application/octet-stream"},
  };
  for (const auto& [path, content, mime] : cases) {
    EXPECT_EQ(platform::protocol::mime_type(path, bytes(content)), mime) << path;
  }
}

// Compares whole policy strings, so reordering directives or changing a space breaks the test even
// where a browser would read the same policy.
TEST(Protocol, PolicyIsOwnOriginWithHashedInlineStylesAndWasmOnlyWhereListed) {
  TestTable t(kSite);
  config::assets::EmbeddedAssets assets(t.table());
  // The first list names the pages that may compile WebAssembly. The list of remote-media pages is
  // left out here, so no policy in this test admits https sources.
  platform::protocol::Policy policy{{"/engine.html"}};
  // The reply is dereferenced unchecked. That holds because kSite contains the main page, which
  // answers requests that match nothing else.
  auto csp = [&](const char* path) { return platform::protocol::serve(assets, path, policy)->csp; };

  // The directives that are the same for the three kinds of page below; just script-src and
  // style-src differ between them.
  const std::string strict_tail =
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; "
      "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  EXPECT_EQ(csp("/"), "default-src 'self'; script-src 'self'; style-src 'self'; " + strict_tail);
  // The extra source appears in script-src alone. It permits compiling WebAssembly without opening
  // JavaScript's eval.
  EXPECT_EQ(csp("/engine.html"), "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; " + strict_tail);
  // One hash for each of the page's two style elements. A hash covers the text between the tags,
  // so the media attribute on the second tag doesn't enter into it, but a single changed space in
  // the CSS does.
  EXPECT_EQ(csp("/indicator.html"),
            "default-src 'self'; script-src 'self'; style-src 'self' "
            "'sha256-V5PXMy1VyMJCk+dA5/cC8e0YH8nDJ1ZnsPEB1jvGf8Q=' 'sha256-9i3P9CCGFXFuUtttGb7KDVQQduZUdt9vSu224GyB1NU='; " +
                strict_tail);
  // A script that merely contains the text of a style element admits nothing.
  EXPECT_EQ(csp("/assets/main-dPna3HPx.js"), "default-src 'self'; script-src 'self'; style-src 'self'; " + strict_tail);
  for (const auto& [path, content] : kSite) {
    std::string p = csp(path.c_str());
    EXPECT_EQ(p.find("unsafe-inline"), std::string::npos) << path;
    // "unsafe-eval'" is also the tail of "wasm-unsafe-eval'", starting five characters in, after
    // "wasm-". Its first occurrence must therefore be at that offset or, on pages without the
    // WebAssembly source, nowhere. A plain 'unsafe-eval' placed earlier would give another
    // position.
    EXPECT_EQ(p.find("unsafe-eval'"), p.find("wasm-unsafe-eval'") == std::string::npos ? std::string::npos
                                                                                        : p.find("wasm-unsafe-eval'") + 5)
        << path;
  }
}

TEST(Protocol, OnlyThePagesListedForRemoteMediaAdmitHttpsImagesAndAudio) {
  TestTable t(kSite);
  config::assets::EmbeddedAssets assets(t.table());
  // The two lists are independent: the engine page may compile WebAssembly but gets no remote
  // media, and the main page the reverse.
  platform::protocol::Policy policy{{"/engine.html"}, {"/index.html"}};
  auto csp = [&](const char* path) { return platform::protocol::serve(assets, path, policy)->csp; };
  // Requested as "/" although the list says "/index.html", so the policy has to be chosen by the
  // path that is served, not by the one requested.
  const std::string main = csp("/");
  EXPECT_NE(main.find("img-src 'self' data: blob: https:;"), std::string::npos) << main;
  EXPECT_NE(main.find("media-src 'self' blob: https:;"), std::string::npos) << main;
  // Only images and audio: scripts, styles and connections stay on the page's own origin.
  EXPECT_NE(main.find("default-src 'self'; script-src 'self'; style-src 'self';"), std::string::npos) << main;
  EXPECT_NE(main.find("connect-src 'self';"), std::string::npos) << main;
  // The colon makes this search miss "https:", so it catches just the unencrypted scheme.
  EXPECT_EQ(main.find("http:"), std::string::npos) << main;
  for (const char* other : {"/indicator.html", "/engine.html", "/assets/main-dPna3HPx.js"}) {
    const std::string p = csp(other);
    EXPECT_EQ(p.find("https:"), std::string::npos) << other << ": " << p;
  }
}

// Pins the configuration built from default inputs, value by value. A deliberate change to a
// window, a name or the version has to be repeated here.
TEST(Config, IdentityWindowsCapabilityAndUpdaterSettings) {
  auto ctx = config::build(config::Inputs{});
  ASSERT_TRUE(ctx.ok()) << ctx.error().full();
  EXPECT_EQ(ctx->app.product_name, "Mivona");
  // The version is checked twice, as text here and as parsed numbers in the package below. The
  // crash report tests also spell it out in the release name.
  EXPECT_EQ(ctx->app.version, "0.2.0");
#ifdef MIVONA_DEVELOPMENT_BUILD
  // Development builds have an identifier of their own, so the expectation depends on the same
  // macro, which must be defined for the tests as well.
  EXPECT_EQ(ctx->app.identifier, "io.mivona.desktop.dev");
#else
  EXPECT_EQ(ctx->app.identifier, "io.mivona.desktop");
#endif
  // The default window icon: 32x32 RGBA, opaque in the middle, clear in the rounded corner.
  ASSERT_EQ(ctx->app.window_icon.size(), 32u * 32u * 4u);
  // Four bytes per pixel with alpha last: row 16, column 16 is pixel 528, so its alpha is byte 528
  // * 4 + 3 = 2115. Byte 3 is the alpha of the top left pixel.
  EXPECT_EQ(ctx->app.window_icon[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(ctx->app.window_icon[3], 0);
  EXPECT_EQ(ctx->package.name, "Mivona");
  EXPECT_EQ(ctx->package.description, "Mivona for desktop");
  EXPECT_EQ(ctx->package.package_name, "mivona-desktop");
  EXPECT_EQ(ctx->package.version.major, 0u);
  EXPECT_EQ(ctx->package.version.minor, 2u);
  EXPECT_EQ(ctx->package.version.patch, 0u);

  // Rows are filled by position, and eight of the fields are neighbouring bools. Swapping two of
  // them still compiles, so keep the rows in step with this order.
  struct W {
    std::string label, url, title;
    double w, h;
    bool center, resizable, decorations, transparent, focusable, on_top, skip_taskbar, offscreen;
  };
  const std::vector<W> expected = {
      {"main", "index.html", "Mivona", 1120, 740, true, true, true, false, true, false, false, false},
      {"indicator", "indicator.html", "Mivona Indicator", 200, 40, false, false, false, true, false, true, true, false},
      {"engine", "engine.html", "Mivona Engine", 100, 100, false, true, true, false, false, false, true, true},
      {"debug", "debug.html", "Mivona Debug", 520, 640, false, true, true, false, true, true, false, false},
      {"meeting-prompt", "meeting-prompt.html", "Meeting detected", 380, 64, false, false, false, true, true, true, true,
       false},
  };
  // Fatal on a mismatch, because the loop indexes both lists with the same i. The order of the
  // windows is thereby part of the expectation.
  ASSERT_EQ(ctx->app.windows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& got = ctx->app.windows[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(got.label, e.label);
    EXPECT_EQ(got.url, e.url);
    EXPECT_EQ(got.title, e.title);
    EXPECT_EQ(got.width, e.w);
    EXPECT_EQ(got.height, e.h);
    EXPECT_EQ(got.center, e.center);
    EXPECT_EQ(got.resizable, e.resizable);
    EXPECT_EQ(got.decorations, e.decorations);
    EXPECT_EQ(got.transparent, e.transparent);
    EXPECT_EQ(got.focusable, e.focusable);
    EXPECT_EQ(got.always_on_top, e.on_top);
    EXPECT_EQ(got.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(got.offscreen, e.offscreen);
    // Each window is created at the start but stays hidden, so something else has to show it.
    EXPECT_TRUE(got.create);
    EXPECT_FALSE(got.visible);
    // Just the main window has a minimum size; its numbers are checked after the loop.
    EXPECT_EQ(got.min_width.has_value(), e.label == "main");
  }
  EXPECT_EQ(ctx->app.windows[0].min_width, 860);
  EXPECT_EQ(ctx->app.windows[0].min_height, 520);
  // These are the labels of the five windows above. A window added there needs an entry here too
  // if it is to have the capability.
  EXPECT_EQ(ctx->app.capability_windows,
            (std::vector<std::string>{"main", "indicator", "engine", "debug", "meeting-prompt"}));
  EXPECT_EQ(ctx->app.wasm_pages, (std::vector<std::string>{"/engine.html"}));
  EXPECT_EQ(ctx->app.remote_media_pages, (std::vector<std::string>{"/index.html"}));
  // Compares the serialized text, so an added, renamed or dropped updater setting fails here, not
  // just a changed value.
  EXPECT_EQ(ctx->plugins.dump(), R"({"updater":{"endpoints":[],"pubkey":"","requireSignedVersion":true}})");
}

TEST(Config, BuildFailsOnABadVersionOrUpdateKey) {
  // The messages are matched in full. A wrong number of parts is reported against the whole
  // version, while a bad number or identifier is quoted itself: "0.02.0" names the minor part
  // `02`. Leading zeros are refused in numeric pre-release identifiers as well.
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"0.2", "invalid version `0.2`: expected major.minor.patch"},
      {"0.2.0.1", "invalid version `0.2.0.1`: expected major.minor.patch"},
      {"0.02.0", "invalid version `0.02.0`: minor version number `02` has a leading zero"},
      {"v0.2.0", "invalid version `v0.2.0`: major version number `v0` is not a number"},
      {"0.2.0-", "invalid version `0.2.0-`: empty pre-release part"},
      {"0.2.0-01", "invalid version `0.2.0-01`: numeric identifier `01` in pre-release part has a leading zero"},
      {"0.2.0+b..1", "invalid version `0.2.0+b..1`: empty identifier in build metadata"},
      {"", "invalid version ``: expected major.minor.patch"},
  };
  for (const auto& [v, message] : versions) {
    // Fresh inputs for each row, so the version is the one thing that can make the build fail.
    config::Inputs in;
    in.version_text = v;
    auto ctx = config::build(in);
    ASSERT_FALSE(ctx.ok()) << v;
    EXPECT_EQ(ctx.error().full(), message);
  }
  // The pre-release part runs from the hyphen to the plus sign and the build metadata follows it.
  // Neither separator is kept, and dots inside the parts stay.
  auto good = config::parse_semver("1.20.3-beta.1+build.7");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->minor, 20u);
  EXPECT_EQ(good->pre, "beta.1");
  EXPECT_EQ(good->build, "build.7");

  config::Inputs in;
  // The length is checked before the content, so this short text is refused for its 8 characters
  // and not for what it holds.
  in.update_pubkey = "c2hvcnQ=";
  EXPECT_EQ(config::build(in).error().full(), "invalid updater settings: the update key has 8 characters instead of 152");
  // The Base64 text of a minisign public-key file (comment line and key line).
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTIzNEFCQ0Q1Njc4RUY5MApSV1NRNzNoV3phczBFZ0FCQWdNRUJRWUhDQWtL"
      "Q3d3TkRnOFFFUklURkJVV0Z4Z1pHaHNjSFI0Zgo=";
  ASSERT_EQ(key.size(), 152u);
  // Has the required length, which gets it past the first check and leaves the refusal to the
  // check of what the key contains.
  in.update_pubkey = std::string(152, 'A');
  EXPECT_EQ(config::build(in).error().full(), "invalid updater settings: the update key is not a minisign public key");
  in.update_pubkey = key;
  auto ctx = config::build(in);
  ASSERT_TRUE(ctx.ok()) << ctx.error().full();
  // The key reaches the updater's settings as the text that was given, not in a decoded form.
  EXPECT_EQ(ctx->plugins["updater"]["pubkey"], key);
}

TEST(Config, UpdateDownloadBaseIsAnHttpsAddressOrNone) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"https://downloads.example.org/desktop", true},
      {"https://127.0.0.1:8443/desktop", true},
      {"http://downloads.example.org/desktop", false},
      {"https://", false},
      {"https:///desktop", false},
      {"https://downloads.example.org/desktop?channel=", false},
      {"downloads.example.org/desktop", false},
      {"file:///srv/desktop", false},
  };
  for (const auto& [base, ok] : cases) {
    config::Inputs in;
    in.update_base = base;
    auto ctx = config::build(in);
    // Fatal, since the branches below read either the value or the error, and just one of the two
    // exists.
    ASSERT_EQ(ctx.ok(), ok) << base;
    if (ok) {
      EXPECT_EQ(ctx->update_base, base);
    } else {
      EXPECT_EQ(ctx.error().full(), "invalid updater settings: the update download base `" + base +
                                        "` is not an https address");
    }
  }
}

// A drop names its files by URI; the page gets file-system paths, and only of this computer.
TEST(FileDrops, AUriListGivesThePathsOfThisComputersFilesInOrder) {
  // The name goes into the failure trace. An empty path list means that no line qualified, which
  // is not an error.
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"one file", "file:///home/ana/talk.m4a\r\n", {"/home/ana/talk.m4a"}},
      {"several, the last line without an end", "file:///a.mp3\r\nfile:///b.wav", {"/a.mp3", "/b.wav"}},
      {"percent-encoded bytes", "file:///home/ana/Weekly%20call%20%23%3F%C3%A9.mp4\n",
       {"/home/ana/Weekly call #?\xc3\xa9.mp4"}},
      {"localhost is this computer", "FILE://localhost/tmp/x.ogg\n", {"/tmp/x.ogg"}},
      {"comments and blank lines", "# from the file manager\r\n\r\nfile:///x.mkv\r\n", {"/x.mkv"}},
      {"another host, another scheme", "file://nas/share/x.mp3\nhttps://example.com/x.mp3\nsmb://nas/x.mp3\n", {}},
      {"malformed or unsafe", "file:///bad%2\nfile:///bad%zz\nfile:///nul%00.mp3\nfile:x.mp3\nfile:///q?x=1\n", {}},
      {"empty", "", {}},
  };
  // Lines may end in CRLF, in LF or not at all, and the scheme's case doesn't matter. Escapes turn
  // into raw bytes: "%23" becomes "#" and "%C3%A9" the two UTF-8 bytes of one letter. A cut or
  // non-hex escape, an encoded NUL, a missing "//" or a query drops the line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::protocol::dropped_paths(c.list), c.paths);
  }
}

}  // namespace

