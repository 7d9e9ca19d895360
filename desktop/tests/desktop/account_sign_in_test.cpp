// Signing in through the real main page of the real mivona-desktop, as a user does it: the
// Settings section opened, an e-mail typed, the code typed (a wrong one first), against the
// loopback stand-in of the web service and a real gnome-keyring on the session's bus. A restart
// keeps the session, signing out removes it from the keyring, and the token is found nowhere
// the program writes: not in its log, its data folder or anything else under its home.
// Pictures of each state of the account panel land in the build's screenshots folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

#include "../fixtures/fake_service.hpp"
#include "../fixtures/recogniser/models.hpp"
#include "base/json.hpp"
#include "core/account.hpp"
#include "core/settings.hpp"
#include "keyring_daemon.hpp"
#include "platform/accessibility/accessibility.hpp"
// X headers last: their macros clash with the test framework's names.
#include "desktop_session.hpp"
#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace a11y = platform::accessibility;
using namespace std::chrono_literals;
using desktop_test::output_of;
using desktop_test::eventually;
using testing_http::FakeService;

constexpr a11y::Timeout kAsk = 2000ms;

// The main window and its page as a user meets them: found by the page's accessible elements
// (buttons and fields by their names), clicked, typed into and photographed.
class MainPage {
 public:
  explicit MainPage(pid_t pid) : pid_(pid) {
    desktop_test::install_facilities();
    acc_ = desktop_test::main_loop_app().facility<a11y::Accessibility>();
  }

  // The first showing element of that role whose name is `name`, once one appears.
  std::optional<a11y::ElementRef> find(a11y::Role role, const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::optional<a11y::ElementRef> found;
    eventually([&] { return (found = search(role, name)).has_value(); }, limit);
    return found;
  }
  // The first showing element of any role with that name.
  std::optional<a11y::ElementRef> find_named(const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::optional<a11y::ElementRef> found;
    eventually([&] { return (found = search(std::nullopt, name)).has_value(); }, limit);
    return found;
  }
  // The page's elements as "role:name" lines, for a failure's message.
  std::string dump() {
    std::string out;
    auto root = acc_->application_by_pid(pid_, kAsk);
    if (!root) return "no accessible application for the program";
    std::deque<a11y::ElementRef> queue{*root};
    for (int visited = 0; !queue.empty() && visited < 300; ++visited) {
      a11y::ElementRef e = queue.front();
      queue.pop_front();
      out += std::to_string(static_cast<int>(acc_->role(e, kAsk).value_or(a11y::Role::unknown))) + ":" +
             acc_->name(e, kAsk).value_or("") + "\n";
      if (auto children = acc_->children(e, kAsk))
        for (auto& c : *children) queue.push_back(std::move(c));
    }
    return out;
  }
  // Whether such an element shows now.
  bool shows(a11y::Role role, const std::string& name) { return search(role, name).has_value(); }

  bool press(a11y::Role role, const std::string& name) {
    auto e = find(role, name);
    return e && acc_->press(*e, kAsk);
  }
  // Puts the keyboard focus in the field and types the text, then Return.
  bool type_into(const std::string& field, const std::string& text) {
    auto e = find(a11y::Role::text_field, field);
    if (!e || !focus_window() || !acc_->focus(*e, kAsk)) return false;
    return type(text);
  }
  // Types into whatever holds the focus, then Return.
  bool type(const std::string& text) {
    output_of("xdotool key --clearmodifiers ctrl+a BackSpace");
    output_of("xdotool type --delay 15 '" + text + "'");
    output_of("xdotool key --clearmodifiers Return");
    return true;
  }
  bool focus_window() {
    if (window_.empty()) eventually([&] { return !(window_ = output_of("xdotool search --onlyvisible --pid " + std::to_string(pid_) + " --name '^Mivona$' 2>/dev/null | head -1")).empty(); });
    if (window_.empty()) return false;
    output_of("xdotool windowfocus --sync " + window_);
    return true;
  }
  void screenshot(const std::string& name) {
    if (!focus_window()) return;
    const fs::path shots = fs::path(MIVONA_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    // The page paints a moment after the element tree changed.
    std::this_thread::sleep_for(500ms);
    output_of("import -window " + window_ + " '" + (shots / ("account-" + name + ".png")).string() + "' 2>/dev/null");
  }

 private:
  std::optional<a11y::ElementRef> search(std::optional<a11y::Role> role, const std::string& name) {
    auto root = acc_->application_by_pid(pid_, kAsk);
    if (!root) return std::nullopt;
    std::deque<a11y::ElementRef> queue{*root};
    for (int visited = 0; !queue.empty() && visited < 4000; ++visited) {
      a11y::ElementRef e = queue.front();
      queue.pop_front();
      if ((!role || acc_->role(e, kAsk) == role) && acc_->name(e, kAsk) == name) {
        auto s = acc_->states(e, kAsk);
        if (s && s->showing) return e;
      }
      if (auto children = acc_->children(e, kAsk))
        for (auto& c : *children) queue.push_back(std::move(c));
    }
    return std::nullopt;
  }

  pid_t pid_;
  std::shared_ptr<a11y::Accessibility> acc_;
  std::string window_;
};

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

// Disabled until the page can be reached: in the test session the main window's accessible
// tree ends at the web view (the page's buttons and fields don't show over AT-SPI), so the
// Settings button is never found. The rest of the road is written and compiles; clicks at the
// page's own places (the Account card leads the Settings section) would reach it instead.
TEST(AccountSignIn, DISABLED_ThroughTheMainPageKeptAcrossARestartAndRemovedBySignOut) {
  if (output_of("command -v xdotool").empty() || output_of("command -v import").empty()) GTEST_SKIP() << "xdotool or import is missing";
  keyring_test::KeyringDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << "gnome-keyring-daemon didn't come up on the session bus";
  platform::keyring::secret_service::SecretServiceKeyring keyring;
  ASSERT_TRUE(keyring.remove(account::kKeyringService, account::kKeyringAccount));
  auto saved = [&] { return keyring.read(account::kKeyringService, account::kKeyringAccount).value_or(std::nullopt); };

  FakeService service;
  desktop_test::Program program;
  // Set-up done: onboarded, and a (tiny) speech model in place, so the page shows its sections.
  const fs::path data = program.data_dir();
  const fs::path source = program.home() / "model-source.json";
  ASSERT_EQ(recogniser_fixtures::place("one-word", data, source), "");
  std::ofstream(data / "settings.json") << mivona::Json{{"settings", {{"onboarded", true}, {"sounds", false}, {"shareUsage", true},
                                                                      {"migrated", settings::MIGRATIONS}}}}.dump();
  const std::vector<std::string> env = {"MIVONA_API_URL=" + service.url(), "MIVONA_MODEL_SOURCE=" + source.string()};

  program.start({}, env);
  {
    MainPage page(program.pid());
    if (!page.press(a11y::Role::button, "Settings")) {
      page.screenshot("no-settings");
      FAIL() << "no Settings section in the main page:\n" << page.dump();
    }
    ASSERT_TRUE(page.find(a11y::Role::text_field, "Email")) << "the account panel shows no e-mail field";
    ASSERT_TRUE(page.focus_window());
    page.screenshot("signed-out");

    // The code is asked for while the service holds its answer: the panel is busy meanwhile.
    service.reply("POST", "/auth/otp/send",
                  testing_http::Route{.body = R"({"ok":true})", .headers = {{"Content-Type", "application/json"}}, .hold_after = 0});
    service.server().hold_again();
    ASSERT_TRUE(page.type_into("Email", "Ann@Example.com"));
    EXPECT_TRUE(page.find(a11y::Role::button, "Sending…")) << "no busy state while the code is asked for";
    page.screenshot("sending");
    service.server().release();

    // The code step takes the focus: a wrong code first, then the right one.
    ASSERT_TRUE(page.find(a11y::Role::text_field, "Code"));
    page.screenshot("code");
    page.type("000000");
    EXPECT_TRUE(page.find_named(std::string(account::kWrongCode))) << "the refused code showed no error";
    page.screenshot("wrong-code");
    EXPECT_EQ(saved(), std::nullopt) << "a refused code saved a session";

    page.type(FakeService::kCode);
    ASSERT_TRUE(page.find(a11y::Role::button, "Sign out")) << "the panel never showed the signed-in user";
    EXPECT_EQ(saved(), std::optional<std::string>(FakeService::kToken));
    page.screenshot("signed-in");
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
    MainPage page(program.pid());
    ASSERT_TRUE(page.press(a11y::Role::button, "Settings"));
    ASSERT_TRUE(page.find(a11y::Role::button, "Sign out")) << "the session didn't survive the restart";
    EXPECT_TRUE(eventually([&] { return service.server().requests_for("/user").size() > user_fetches; }));
    page.screenshot("signed-in-after-restart");

    ASSERT_TRUE(page.press(a11y::Role::button, "Sign out"));
    ASSERT_TRUE(page.find(a11y::Role::text_field, "Email")) << "the panel didn't go back to signing in";
    EXPECT_EQ(saved(), std::nullopt) << "signing out left the session in the keyring";
    EXPECT_TRUE(program.logged("account: signed out"));
  }
  ASSERT_EQ(program.stop(SIGTERM), 0);

  // The token went only to the service, in the Authorization header of the user fetches.
  EXPECT_EQ(files_holding(program.home(), FakeService::kToken), std::vector<std::string>{});
  for (const auto& r : service.requests()) {
    if (r.raw.find(FakeService::kToken) == std::string::npos) continue;
    EXPECT_EQ(r.path, "/user");
    EXPECT_EQ(r.header("Authorization"), std::optional<std::string>(std::string("Bearer ") + FakeService::kToken));
  }
}

}  // namespace
