// The main page's own style sheet and font in the real web view: WebKitGTK lays text out
// differently from the browser the page tests use, so what a reader needs is checked here.
#include <filesystem>
#include <regex>

#include "tests/desktop/harness.hpp"

namespace {

using harness::Harness;
using mivona::Json;

TEST(PageText, WordsInThePageFontAreSpacedAsInTheSystemSans) {
  Harness h;
  // The built pages' assets (desktop/dist), served beside the test page.
  // The harness's own asset map (made writable here, before the loop serves anything).
  auto served = std::dynamic_pointer_cast<harness::MapAssets>(
      std::const_pointer_cast<platform::AssetProvider>(h.app->config().assets));
  ASSERT_TRUE(served);
  const std::filesystem::path dist = std::filesystem::path(MIVONA_SOURCE_DIR) / "desktop/dist/assets";
  for (const auto& entry : std::filesystem::directory_iterator(dist))
    served->files["/assets/" + entry.path().filename().string()] = harness::read_file(entry.path());
  // The main page's style sheets, in its own order.
  const platform::Bytes page = harness::read_file(dist.parent_path() / "index.html");
  const std::string html(page.begin(), page.end());
  Json sheets = Json::array();
  const std::regex link(R"re(<link rel="stylesheet"[^>]*href="(/assets/[^"]+\.css)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it)
    sheets.push_back((*it)[1].str());
  ASSERT_FALSE(sheets.empty()) << "no main page style sheet in " << dist << " (run the pages build)";
  h.run([&] {
    // The width of a space: "a b" less "ab", in the page font and in the system's sans.
    Json measured = h.step("main", "spaces", "async () => {"
      " for (const href of " + sheets.dump() + ") {"
      "   const link = document.createElement('link'); link.rel = 'stylesheet'; link.href = href;"
      "   await new Promise((ok, no) => { link.onload = ok; link.onerror = () => no('no style sheet ' + href);"
      "     document.head.append(link); }); }"
      " await document.fonts.load('14px \"Plus Jakarta Sans\"');"
      " const width = (text, size, family) => { const s = document.createElement('span');"
      "   s.textContent = text; s.style.fontSize = size + 'px'; s.style.whiteSpace = 'pre';"
      "   if (family) { s.style.fontFamily = family; s.style.wordSpacing = 'normal'; } document.body.append(s);"
      "   const w = s.getBoundingClientRect().width; s.remove(); return w; };"
      " const space = (size, family) => width('a b', size, family) - width('ab', size, family);"
      " return { loaded: document.fonts.check('14px \"Plus Jakarta Sans\"'),"
      "   family: getComputedStyle(document.body).fontFamily,"
      "   page: [space(13), space(14)], system: [space(13, 'sans-serif'), space(14, 'sans-serif')] }; }",
      std::chrono::milliseconds(20000));
    ASSERT_TRUE(measured.contains("ok")) << measured;
    const Json& m = measured["ok"];
    EXPECT_TRUE(m["loaded"].get<bool>()) << m;
    EXPECT_NE(m["family"].get<std::string>().find("Plus Jakarta Sans"), std::string::npos) << m;
    for (int i = 0; i < 2; ++i) {
      // A quarter of the page's 13 px at least, and no narrower than the system sans's own
      // space less a pixel: words never run together (the font's own space draws 2 px here).
      EXPECT_GE(m["page"][i].get<double>(), 0.25 * 13 - 0.01) << m;
      EXPECT_GE(m["page"][i].get<double>(), m["system"][i].get<double>() - 1.0) << m;
    }
  });
}

}  // namespace
