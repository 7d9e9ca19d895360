// Signing in through the real main page of the real mivona-desktop, as a user does it: the
// Settings section opened by the application menu's shortcut, an e-mail typed, the code typed (a wrong one first), against the
// loopback stand-in of the web service and a real gnome-keyring on the session's bus. A restart
// keeps the session, signing out removes it from the keyring, and the token is found nowhere
// the program writes: not in its log, its data folder or anything else under its home.
// Signed in, a recording is sent as a note from its transcript view (export, create, upload,
// processing polled, the recording linked to the note) and the Notes section lists it; another
// one's refused upload ends with its text under "Send again". No exported audio stays behind.
// Without any Secret Service the session lasts for this run only.
// Pictures of each state land in the build's screenshots folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../fixtures/fake_service.hpp"
#include "../fixtures/recogniser/models.hpp"
#include "base/json.hpp"
#include "core/settings.hpp"
#include "keyring_daemon.hpp"
#include "../unit/voice_note.hpp"
// X headers last (with the page): their macros clash with the test framework's names.
#include "main_page.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::output_of;
using desktop_test::eventually;
using testing_http::FakeService;
using namespace main_page;

// Every file under `root` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (desktop_test::read_text(it->path()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

constexpr const char* kRecording = "1733900000000";
constexpr const char* kNewerRecording = "1733990000000";  // listed first, and chosen at first

// A home for the program with set-up done: onboarded, and a (tiny) speech model in place, so
// the page shows its sections. Answers the environment that points it at the service.
std::vector<std::string> set_up(desktop_test::Program& program, const FakeService& service) {
  const fs::path data = program.data_dir();
  const fs::path source = program.home() / "model-source.json";
  EXPECT_EQ(recogniser_fixtures::place("one-word", data, source), "");
  std::ofstream(data / "settings.json") << mivona::Json{{"settings", {{"onboarded", true}, {"sounds", false}, {"shareUsage", true},
                                                                      {"migrated", settings::MIGRATIONS}}}}.dump();
  return {"MIVONA_API_URL=" + service.url(), "MIVONA_MODEL_SOURCE=" + source.string()};
}

// Signs in from the Settings section as a user does: the e-mail typed and sent (the panel
// busy while the service holds its answer), a wrong code, then the right one. Pictures of
// each state are named `prefix`-state; `nothing_kept` says whether the refused code left no
// session behind. Ends once the page shows the user.
void sign_in(MainPage& page, FakeService& service, const std::string& prefix, const std::function<bool()>& nothing_kept) {
  const size_t sends = service.server().requests_for("/auth/otp/send").size();
  const size_t verifies = service.server().requests_for("/auth/otp/verify").size();
  // The accelerator of the application menu's "Settings…" opens the section.
  ASSERT_TRUE(page.fill("Ann@Example.com", [&] {
    page.keys("ctrl+comma");
    page.click(kEmailField);
  })) << "no e-mail field in the Settings section";
  page.screenshot(prefix + "-signed-out");

  service.reply("POST", "/auth/otp/send",
                testing_http::Route{.body = R"({"ok":true})", .headers = {{"Content-Type", "application/json"}}, .hold_after = 0});
  service.server().hold_again();
  page.keys("Return");
  ASSERT_TRUE(eventually([&] { return service.server().requests_for("/auth/otp/send").size() == sends + 1; }))
      << "the code was never asked for";
  page.screenshot(prefix + "-sending");
  service.server().release();

  // The code step takes the focus once the code is sent: a wrong code first. The panel keeps
  // the code after the refusal, and gives the field the focus again.
  ASSERT_TRUE(page.fill("000000")) << "the code field never took the focus";
  page.keys("Return");
  ASSERT_TRUE(eventually([&] { return service.server().requests_for("/auth/otp/verify").size() == verifies + 1; }));
  EXPECT_TRUE(eventually([&] { return page.field_text() == "000000"; })) << "the refused code wasn't kept in its field";
  page.screenshot(prefix + "-wrong-code");
  EXPECT_TRUE(nothing_kept()) << "a refused code kept a session";

  ASSERT_TRUE(page.fill(FakeService::kCode));
  page.keys("Return");
  ASSERT_TRUE(eventually([&] { return page.shows_a_user(); })) << "the page never showed the signed-in user";
  page.screenshot(prefix + "-signed-in");
}

// Sends the recordings as notes from their transcript views, as a user does it: the newer one
// fails at its upload; the older one goes through, its stages shown while the service holds its
// answers. Then opens the Notes section.
void send_recording(MainPage& page, FakeService& service, desktop_test::Program& program) {
  ASSERT_TRUE(page.open(kNavRecordings)) << "the Recordings section didn't open";
  // The one recording is chosen, and its transcript view offers to send it (a primary button).
  ASSERT_TRUE(eventually([&] { return page.primary(kSendControl); })) << "no send control in the transcript view";
  page.screenshot("send-recordings");

  // The newer recording, chosen at first: its upload is refused, and the page offers to send
  // it again, with the failure's text.
  const std::string refused = "000000000000000000000001";  // the fake numbers the notes it makes
  service.reply("PUT", "/upload/" + refused, testing_http::Route{.status = 500});
  send_shown_recording(page, "send-menu");
  ASSERT_TRUE(program.logged("analytics: event recording send failed", 60s)) << "the refused upload didn't end the send";
  EXPECT_TRUE(program.logged("couldn't upload the audio (500 Internal Server Error)"));
  EXPECT_TRUE(eventually([&] { return page.primary(kSendControl) && page.drawn_in(kSendFailure); })) << "no failure under Send again";
  page.screenshot("send-failed");

  // The older one, chosen in the list: its own view offers to send it, with no failure.
  ASSERT_TRUE(eventually([&] {
    page.click(kSecondRecording);
    return page.primary(kSendControl) && !page.drawn_in(kSendFailure);
  }))
      << "the older recording's view didn't open";

  // The service holds its answer to the note's creation: the page shows the send going on.
  const std::string note = "000000000000000000000002";
  service.reply("POST", "/notes",
                testing_http::Route{.body = mivona::Json{{"id", note}, {"uploadURL", service.url() + "/upload/" + note}}.dump(),
                                    .headers = {{"Content-Type", "application/json"}}, .hold_after = 0});
  service.server().hold_again();
  send_shown_recording(page, "send-menu-again");
  ASSERT_TRUE(eventually([&] { return service.server().requests_for("/notes").size() == 2; }, 60s)) << "no note was made";
  EXPECT_TRUE(eventually([&] { return !page.primary(kSendControl); })) << "the send control still offers to send";
  page.screenshot("send-uploading");

  // Then it reports the note as still being written, until told otherwise.
  auto report = [&](const char* status) {
    service.reply_json("GET", "/notes/" + note, 200, {{"note", {{"id", note}, {"title", "Team sync"}, {"status", status}}}});
  };
  report("processing");
  service.server().release();
  ASSERT_TRUE(eventually([&] { return service.server().requests_for("/notes/" + note).size() >= 1; }, 60s)) << "the note was never polled";
  page.screenshot("send-processing");
  report("done");
  ASSERT_TRUE(program.logged("analytics: event recording sent", 60s)) << "the send never finished";

  // What went where: the note made with the transcript shown, its audio uploaded, processing
  // started; the recording linked to the note; the exported audio gone.
  auto made = service.server().requests_for("/notes");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(mivona::Json::parse(made[1].body, nullptr, false),
            (mivona::Json{{"meta", {{"source", "desktop"}}},
                          {"options", {{"language_input", "en"}, {"language_output", "en"}, {"style", "summary"}}},
                          {"title", nullptr},
                          {"transcript", "Ship it on Friday."}}));
  auto uploads = service.server().requests_for("/upload/" + note);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].header("Content-Type"), std::optional<std::string>("audio/mp4"));
  EXPECT_GT(uploads[0].body.size(), 1000u) << "the audio wasn't uploaded";
  EXPECT_EQ(service.server().requests_for("/notes/process/" + note).size(), 1u);
  const auto stored = mivona::Json::parse(desktop_test::read_text(program.data_dir() / "recordings" / kRecording / "recording.json"),
                                          nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored.contains("note")) << "the recording wasn't linked to its note";
  EXPECT_EQ(stored["note"]["id"], note);
  EXPECT_EQ(stored["note"]["style"], "summary");
  for (const auto& e : fs::recursive_directory_iterator(program.home() / "tmp"))
    EXPECT_NE(e.path().extension(), ".m4a") << "the exported audio was left behind: " << e.path();
  EXPECT_TRUE(eventually([&] { return page.drawn_in(kOpenNoteEdge); })) << "the transcript view doesn't link to the note";
  page.screenshot("send-done");

  // The Notes section lists the account's notes; the service now has the new one.
  service.reply_json("GET", "/notes", 200,
                     {{"notes", {{{"id", note}, {"title", "Team sync"}, {"status", "done"}, {"style", "summary"},
                                  {"createdAt", "2026-12-17T09:30:00.000Z"}, {"meta", {{"source", "desktop"}}},
                                  {"content", "## Decisions\n- Ship it on **Friday**.\n<script>alert(1)</script>\n[plain](http://example.com)"},
                                  {"transcript", "Ship it on Friday."}}}},
                      {"pagination", {{"has_next", false}}}});
  service.reply_json("GET", "/notes/" + note, 200,
                     {{"note", {{"id", note}, {"title", "Team sync"}, {"status", "done"}, {"style", "summary"},
                                {"createdAt", "2026-12-17T09:30:00.000Z"}, {"meta", {{"source", "desktop"}}},
                                {"content", "## Decisions\n- Ship it on **Friday**.\n<script>alert(1)</script>\n[plain](http://example.com)"},
                                {"transcript", "Ship it on Friday."}}}});
  const size_t reads = service.server().requests_for("/notes/" + note).size();
  ASSERT_TRUE(page.open(kNavNotes)) << "the Notes section didn't open";
  EXPECT_TRUE(eventually([&] { return service.server().requests_for("/notes/" + note).size() > reads; })) << "the note wasn't read";
  EXPECT_TRUE(eventually([&] { return page.drawn_in(kNoteBody); })) << "the note's content isn't shown";
  page.screenshot("notes");
}

TEST(AccountSignIn, ThroughTheMainPageSendsARecordingAsANoteKeptAcrossARestartAndRemovedBySignOut) {
  if (output_of("command -v xdotool").empty() || output_of("command -v import").empty()) GTEST_SKIP() << "xdotool or import is missing";
  keyring_test::KeyringDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << "gnome-keyring-daemon didn't come up on the session bus";
  keyring_test::SavedSession session;
  ASSERT_TRUE(session.clear());

  FakeService service;
  desktop_test::Program program;
  std::vector<std::string> env = set_up(program, service);
  const fs::path recordings = program.data_dir() / "recordings";
  ASSERT_NO_FATAL_FAILURE(voice_note_test::put_voice_note(
      recordings / kRecording, kRecording, {.title = "Team sync", .samples = 32000, .length_ms = 2000, .said = "Ship it on Friday."}));
  ASSERT_NO_FATAL_FAILURE(voice_note_test::put_voice_note(
      recordings / kNewerRecording, kNewerRecording, {.title = "Standup", .samples = 32000, .length_ms = 2000, .said = "Nothing new."}));
  // The exported audio goes to the program's temporary folder: one of its own, to see it emptied.
  const fs::path tmp = program.home() / "tmp";
  fs::create_directories(tmp);
  env.push_back("TMPDIR=" + tmp.string());

  program.start({}, env);
  {
    MainPage page(program.pid(), "account");
    ASSERT_TRUE(page.found()) << "no main window";
    sign_in(page, service, "keyring", [&] { return session.read() == std::nullopt; });
    EXPECT_EQ(session.read(), std::optional<std::string>(FakeService::kToken));
    EXPECT_FALSE(page.drawn_in(kRunOnlyNote)) << "the panel says the session lasts for this run only";
    if (HasFatalFailure()) return;
    send_recording(page, service, program);
  }

  // What was sent: the address as typed to ask for the code, in lower case to verify it.
  auto bodies = [&](const std::string& path) {
    std::vector<mivona::Json> out;
    for (const auto& r : service.server().requests_for(path)) out.push_back(mivona::Json::parse(r.body, nullptr, false));
    return out;
  };
  EXPECT_EQ(bodies("/auth/otp/send"), (std::vector<mivona::Json>{{{"email", "Ann@Example.com"}}}));
  EXPECT_EQ(bodies("/auth/otp/verify"), (std::vector<mivona::Json>{{{"email", "ann@example.com"}, {"otp", "000000"}},
                                                                   {{"email", "ann@example.com"}, {"otp", FakeService::kCode}}}));
  EXPECT_TRUE(program.logged("account: signed in"));

  // A restart finds the saved session and fetches its user with it.
  ASSERT_EQ(program.stop(SIGTERM), 0);
  const size_t user_fetches = service.server().requests_for("/user").size();
  program.start({}, env);
  {
    MainPage page(program.pid(), "account");
    ASSERT_TRUE(page.found()) << "no main window after the restart";
    EXPECT_TRUE(eventually([&] { return service.server().requests_for("/user").size() > user_fetches; }));
    ASSERT_TRUE(eventually([&] { return page.shows_a_user(); }, 30s)) << "the session didn't survive the restart";
    ASSERT_TRUE(eventually([&] {
      page.keys("ctrl+comma");
      return page.opened(kNavSettings);
    })) << "the Settings section didn't open";
    page.screenshot("keyring-signed-in-after-restart");

    page.click(kSignOut);
    EXPECT_TRUE(program.logged("account: signed out")) << "the Sign out button wasn't where the panel puts it";
    EXPECT_EQ(session.read(), std::nullopt) << "signing out left the session in the keyring";
    EXPECT_TRUE(eventually([&] { return !page.shows_a_user(); })) << "the page still shows the user";
    EXPECT_TRUE(page.fill("back@example.com", [&] { page.click(kEmailField); })) << "the panel didn't go back to signing in";
    page.screenshot("keyring-signed-out-again");
  }
  ASSERT_EQ(program.stop(SIGTERM), 0);

  // The token went only to the service, in the Authorization header of its calls (never to
  // the upload link): not into the log (analytics events and crash reports included), nor any
  // file of the home.
  EXPECT_EQ(files_holding(program.home(), FakeService::kToken), std::vector<std::string>{});
  for (const auto& r : service.requests()) {
    if (r.raw.find(FakeService::kToken) == std::string::npos) continue;
    EXPECT_EQ(r.path.rfind("/upload/", 0), std::string::npos) << r.path;
    EXPECT_EQ(r.header("Authorization"), std::optional<std::string>(std::string("Bearer ") + FakeService::kToken)) << r.path;
    EXPECT_EQ(r.body.find(FakeService::kToken), std::string::npos) << r.path;
  }
}

// Without any Secret Service on the session's bus the sign-in still works, for this run only:
// the account panel says so, nothing of the session reaches the disk, and the next start is
// signed out.
TEST(AccountSignIn, WithoutAKeyringLastsForThisRunOnlyAndTheAccountPanelSaysSo) {
  if (output_of("command -v xdotool").empty() || output_of("command -v import").empty()) GTEST_SKIP() << "xdotool or import is missing";
  ASSERT_FALSE(platform::keyring::secret_service::SecretServiceKeyring().available())
      << "a Secret Service answers on the session bus";
  FakeService service;
  desktop_test::Program program;
  const std::vector<std::string> env = set_up(program, service);
  auto on_disk = [&] { return files_holding(program.home(), FakeService::kToken); };

  program.start({}, env);
  {
    MainPage page(program.pid(), "account");
    ASSERT_TRUE(page.found()) << "no main window";
    sign_in(page, service, "no-keyring", [&] { return on_disk().empty(); });
    if (HasFatalFailure()) return;
    // "This computer has no keyring to keep your sign-in, so it lasts until Mivona quits."
    EXPECT_TRUE(eventually([&] { return page.drawn_in(kRunOnlyNote); })) << "the panel doesn't say the session lasts for this run";
    page.screenshot("no-keyring-signed-in");
  }
  EXPECT_TRUE(program.logged("account: signed in"));
  ASSERT_EQ(program.stop(SIGTERM), 0);
  EXPECT_EQ(on_disk(), std::vector<std::string>{});

  // The next start knows no session: it asks the service nothing and offers to sign in.
  const size_t user_fetches = service.server().requests_for("/user").size();
  program.start({}, env);
  {
    MainPage page(program.pid(), "account");
    ASSERT_TRUE(page.found()) << "no main window after the restart";
    EXPECT_TRUE(page.fill("ann@example.com", [&] {
      page.keys("ctrl+comma");
      page.click(kEmailField);
    })) << "the session outlived the run";
    EXPECT_FALSE(page.shows_a_user());
  }
  ASSERT_EQ(program.stop(SIGTERM), 0);
  EXPECT_EQ(service.server().requests_for("/user").size(), user_fetches);
  EXPECT_EQ(on_disk(), std::vector<std::string>{});
}

}  // namespace
