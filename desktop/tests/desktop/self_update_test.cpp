// An installed copy updates itself on this desktop: the build installed into a temporary prefix
// with the update cycle's test program in place of the program (the same program, built with
// the update-signing key made in the build tree and told the address and authority of the
// test's loopback HTTPS feed), a newer release offered as an archive of a whole install, checked
// for from the tray, shown by the tray and the Updates card, and restarted into from the tray.
// A release whose signature is another key's is refused first and changes nothing.
// Pictures of the Updates card land in the build's screenshots folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/https_files.hpp"
#include "../fixtures/minisign_key.hpp"
#include "../fixtures/recogniser/models.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "core/settings.hpp"
#include "program_run.hpp"
#include "status_notifier_watcher.hpp"
#include "tray_menu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::eventually;
using desktop_test::output_of;
using desktop_test::read_text;

const fs::path kFixtures = MIVONA_FIXTURE_DIR;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The version of the newer test program: the next minor version of this one.
std::string newer_version() {
  auto v = config::parse_semver(config::kVersion);
  return v ? std::to_string(v->major) + "." + std::to_string(v->minor + 1) + ".0" : "";
}

// A program copied without its symbols over `to`.
bool strip_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  return run("strip -o '" + to.string() + "' '" + from.string() + "'");
}

// Every file and link under `dir` with its contents (a link's target), by path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().lexically_relative(dir).string();
    if (it->is_symlink())
      out[path] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[path] = read_text(it->path());
    else
      out[path] = "directory";
  }
  return out;
}

// What sits in `dir`, by name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A picture of the program's main window, once it shows.
bool screenshot(pid_t pid, const std::string& name) {
  std::string window;
  if (!eventually([&] {
        window = output_of("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                           " --name '^Mivona$' 2>/dev/null | head -1");
        return !window.empty();
      }))
    return false;
  const fs::path shots = fs::path(MIVONA_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  // The page paints a moment after the window maps.
  std::this_thread::sleep_for(1500ms);
  return run("import -window " + window + " '" + (shots / (name + ".png")).string() + "' 2>/dev/null");
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return mivona::Json{{"version", version},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

std::string labels(desktop_test::TrayMenu& tray) {
  std::string out;
  for (const auto& [id, label] : tray.items()) out += "[" + label + "] ";
  return out;
}

// The tray's settings item: "Settings…", or "Finish Setup…" while the set-up asks for more (on
// this desktop the microphone and the speech model may be missing).
bool open_settings(desktop_test::TrayMenu& tray) {
  return tray.click("Settings…") || tray.click("Finish Setup…");
}

// Chooses the tray's "Check for Updates…" whenever it offers it, until `done` holds. The
// program's own first check may come at any moment too: while one runs, the item reads
// "Checking…" and a click would be skipped, so a check that read an older feed is simply
// followed by another.
template <class F>
bool check_until(desktop_test::TrayMenu& tray, F done, std::chrono::milliseconds limit = 120s) {
  return eventually([&] {
    if (done()) return true;
    if (tray.label_of("Check for Updates") == "Check for Updates…") tray.click("Check for Updates…");
    return false;
  }, limit);
}

TEST(SelfUpdate, AnInstalledCopyRefusesAnotherKeysReleaseThenInstallsASignedOneAndRestartsIntoIt) {
  const std::string current(config::kVersion), newer = newer_version();
  ASSERT_FALSE(newer.empty());
  auto key = testing_minisign::SigningKey::load(MIVONA_UPDATE_SIGNING_KEY);
  ASSERT_TRUE(key) << "no update-signing key at " << MIVONA_UPDATE_SIGNING_KEY;
  desktop_test::StatusNotifierWatcher host;
  ASSERT_TRUE(host.serving());
  testing_https::HttpsFiles feed;
  ASSERT_FALSE(feed.url.empty());

  desktop_test::Program program;
  const fs::path work = program.home() / "update", prefix = work / "prefix", app = prefix / "lib/mivona";
  fs::create_directories(work);
  // Stripped, as a release is: the archive stays a few tens of megabytes.
  ASSERT_TRUE(run("cmake --install '" MIVONA_BINARY_DIR "' --strip --prefix '" + prefix.string() + "' >'" +
                  (work / "install.log").string() + "' 2>&1"))
      << read_text(work / "install.log");
  ASSERT_TRUE(strip_into(kFixtures / "update_program_current", app / "mivona-desktop"));

  // The release: the same install with the newer program, packed whole.
  const fs::path release = work / "release";
  fs::create_directories(release);
  fs::copy(app, release / "mivona", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(strip_into(kFixtures / "update_program_newer", release / "mivona/mivona-desktop"));
  ASSERT_TRUE(run("tar -C '" + release.string() + "' -czf '" + (work / "mivona.tar.gz").string() + "' mivona"));
  const std::string archive = read_text(work / "mivona.tar.gz");
  const testing_minisign::SigningKey::Options signed_for{
      .trusted = "timestamp:1765000000\tfile:mivona.tar.gz\tversion:" + newer};
  testing_minisign::SigningKey impostor;
  impostor.key_id = key->key_id;  // claims to be the build's key
  feed.put("mivona.tar.gz", archive);
  feed.put("desktop/stable/latest.json",
           manifest(newer, feed.url + "/mivona.tar.gz", impostor.sign(archive, signed_for)));

  // Set-up done (onboarded, a tiny speech model in place), so that the main window shows its
  // sections.
  const fs::path model_source = program.home() / "model-source.json";
  ASSERT_EQ(recogniser_fixtures::place("one-word", program.data_dir(), model_source), "");
  std::ofstream(program.data_dir() / "settings.json")
      << mivona::Json{{"settings", {{"onboarded", true}, {"sounds", false}, {"migrated", settings::MIGRATIONS}}}}
             .dump();
  const auto installed = snapshot(app);
  program.set_program(prefix / "bin/mivona-desktop");
  program.start({"--background"},
                {"MIVONA_UPDATE_TEST_BASE=" + feed.url + "/desktop", "MIVONA_UPDATE_TEST_CA=" + feed.ca.string(),
                 "MIVONA_MODEL_SOURCE=" + model_source.string()});
  ASSERT_TRUE(program.logged("version " + current + " updates itself in " + fs::canonical(app).string(), 30s))
      << program.log();
  ASSERT_TRUE(eventually([&] { return !host.items().empty(); }, 30s)) << program.log();
  desktop_test::TrayMenu tray(host.items().back());
  ASSERT_TRUE(tray.ok());

  // Signed by another key: refused before anything reaches the disk; the program runs on.
  ASSERT_TRUE(check_until(tray, [&] { return program.count("update check failed: ") > 0; })) << program.log();
  EXPECT_EQ(program.count("doesn't match its global signature"), program.count("update check failed: "))
      << program.log();
  EXPECT_TRUE(eventually([&] { return tray.label_of("Check for Updates") == "Check for Updates…"; }));
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(snapshot(app) == installed) << "the refused release changed the install";
  EXPECT_EQ(names_in(prefix / "lib"), std::vector<std::string>{"mivona"});

  // Signed by the build's key: installed while the program runs, and offered for a restart.
  feed.put("desktop/stable/latest.json",
           manifest(newer, feed.url + "/mivona.tar.gz", key->sign(archive, signed_for)));
  ASSERT_TRUE(check_until(tray, [&] { return tray.label_of("Restart to Install") == "Restart to Install " + newer; }))
      << program.log();
  EXPECT_TRUE(snapshot(app) == snapshot(release / "mivona")) << "the install isn't the release";
  EXPECT_EQ(names_in(prefix / "lib"), std::vector<std::string>{"mivona"});
  EXPECT_TRUE(program.logged("update " + newer + " installed; it takes effect on restart")) << program.log();
  ASSERT_TRUE(open_settings(tray)) << labels(tray);
  EXPECT_TRUE(screenshot(program.pid(), "updates-ready"));

  // The tray's restart: the installed program takes this process's place with its arguments.
  const pid_t pid = program.pid();
  const size_t items = host.items().size();
  // The click's own call may go unanswered: the process that got it is replaced meanwhile.
  tray.click("Restart to Install " + newer);
  ASSERT_TRUE(program.logged("version " + newer + " updates itself in " + fs::canonical(app).string(), 30s))
      << program.log();
  EXPECT_EQ(program.pid(), pid);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.count("exiting with status"), 0u) << program.log();
  std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--background") + '\0'), std::string::npos) << cmdline;

  // The relaunched program finds the release it runs no newer than itself.
  ASSERT_TRUE(eventually([&] { return host.items().size() > items; }, 30s)) << program.log();
  desktop_test::TrayMenu relaunched(host.items().back());
  ASSERT_TRUE(relaunched.ok());
  const std::string up_to_date = "no newer release than " + newer + ": the feed offers " + newer;
  EXPECT_TRUE(check_until(relaunched, [&] { return program.count(up_to_date) > 0; })) << program.log();
  ASSERT_TRUE(open_settings(relaunched)) << labels(relaunched);
  EXPECT_TRUE(screenshot(program.pid(), "updates-after-restart"));
  EXPECT_EQ(program.stop(SIGTERM), 0) << program.log();
}

}  // namespace
