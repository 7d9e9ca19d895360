#include "core/app_window.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "core/commands.hpp"
#include "core/debug.hpp"
#include "core/recordings.hpp"
#include "core/setup.hpp"
#include "core/tray.hpp"
#include "platform/launcher/launcher.hpp"

namespace app_window {
namespace {

using platform::shell::MenuItem;
using platform::shell::Presence;
using platform::shell::Role;
using platform::shell::Shell;
using platform::shell::Submenu;
using platform::shell::Theme;

constexpr const char* kAppName = "Mivona";

std::mutex g_section_mutex;
std::optional<std::string> g_section;

// Marks the application whose session-end answer is installed (once per application).
struct QuitAnswer {};

auto log() { return mivona::log::target("app_window"); }

void set_presence(App& app, Presence p) {
  if (auto s = app.facility<Shell>()) s->set_presence(p);
}

}  // namespace

void show(App& app) {
  // The window opens on the recordings, or may soon: their list is read into the store's cache
  // meanwhile, off the main thread, so the stretches the page asks for are answered from memory
  // (a first stretch asked before that ends, from its own records). A start in the background
  // reads nothing until the window is opened.
  app.runtime().spawn([&app] { (void)recordings::list_window(app, {}); });
  auto work = [&app] {
    set_presence(app, Presence::regular);
    if (platform::Window* w = app.window("main")) {
      w->show();
      if (auto s = app.facility<Shell>()) s->unminimize("main");
      w->set_focus();
    }
  };
  // From another thread the work goes to the main thread and nobody waits for it.
  if (app.on_main_thread()) work();
  else app.post_main(work);
}

void show_section(App& app, std::string section) {
  {
    std::lock_guard l(g_section_mutex);
    g_section = section;
  }
  show(app);
  app.emit_to("main", "navigate", mivona::Json(section));
}

std::optional<std::string> take_section() {
  std::lock_guard l(g_section_mutex);
  return std::exchange(g_section, std::nullopt);
}

void apply_appearance(App& app, std::string_view appearance) {
  Theme theme = appearance == "light" ? Theme::light : appearance == "dark" ? Theme::dark : Theme::system;
  if (auto s = app.facility<Shell>()) {
    for (const char* label : {"main", "debug"})
      if (app.window(label)) s->set_theme(label, theme);
  }
  app.emit_all("appearance", mivona::Json(std::string(appearance)));
}

bool launched_in_background(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "--background") return true;
  return false;
}

bool launched_in_background() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return launched_in_background(args);
}

bool launched_in_background(App& app) {
  if (auto* given = app.try_state<ProcessArgs>()) return launched_in_background(given->args);
  return launched_in_background();
}

void keep_menu_bar_app_on_quit(App& app) {
  if (app.try_state<QuitAnswer>()) return;
  app.manage(std::make_shared<QuitAnswer>());
  auto shell = app.facility<Shell>();
  if (!shell) {
    log()->warn("no shell; a quit request will end the tray app too");
    return;
  }
  // The session ending (logout, restart, shutdown, or SIGTERM from the session manager) is
  // the one request that ends the process; it runs the exit path.
  shell->on_session_end([&app] {
    log()->info("quitting: the session is logging out, restarting or shutting down");
    app.exit(0);
  });
}

mivona::Result<std::vector<Submenu>> menu(App&) {
  auto std_item = [](Role r) { return MenuItem{r, "", "", "", true}; };
  auto sep = [] { return MenuItem{Role::separator, "", "", "", true}; };
  std::vector<Submenu> bar;
  bar.push_back({kAppName,
                 {MenuItem{Role::about, "", fmt::format("About {}", kAppName), "", true}, sep(),
                  MenuItem{Role::item, "app_settings", "Settings…", "CmdOrCtrl+,", true}, sep(),
                  MenuItem{Role::hide, "", fmt::format("Hide {}", kAppName), "", true}, std_item(Role::hide_others),
                  std_item(Role::show_all), sep(),
                  MenuItem{Role::item, "app_quit", fmt::format("Quit {}", kAppName), "CmdOrCtrl+Q", true}}});
  bar.push_back({"Edit",
                 {std_item(Role::undo), std_item(Role::redo), sep(), std_item(Role::cut), std_item(Role::copy),
                  std_item(Role::paste), std_item(Role::select_all)}});
  bar.push_back({"Window",
                 {std_item(Role::minimize), std_item(Role::close_window), sep(),
                  MenuItem{Role::item, "app_library", kAppName, "CmdOrCtrl+0", true}}});
  return bar;
}

void on_menu_event(App& app, std::string_view id) {
  if (id == "app_library") show(app);
  else if (id == "app_settings") show_section(app, "settings");
  else if (id == "app_quit") {
    // Hidden without a tray, the program could no longer be reached or ended from its own
    // windows: there Quit ends it, through the exit path like the tray's own Quit.
    if (tray::shown(app)) {
      quit(app);
    } else {
      log()->info("quitting: no tray shows the program, so Quit ends it");
      app.exit(0);
    }
  }
}

void quit(App& app) {
  if (platform::Window* w = app.window("main")) w->hide();
  set_presence(app, Presence::accessory);
}

void closed(App& app, platform::Window& window) {
  window.hide();
  platform::Window* main = app.window("main");
  if (main && main->is_visible()) return;
  set_presence(app, Presence::accessory);
}

bool on_window_event(App& app, platform::Window& window, WindowEvent event) {
  if (event != WindowEvent::close_requested) return false;
  std::string label = window.label();
  if (label == "debug") {
    debug::set(app, false);
    return true;
  }
  closed(app, window);
  tray::update(app, dictation::Status::idle());
  return true;
}

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;
  table.add({"open_app", {"indicator"}, commands::Runs::sync, [](Call& c) {
               show(c.app());
               return Reply::null();
             }});
  table.add({"open_section", {"main"}, commands::Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, section, c, "section");
               show_section(c.app(), std::move(section));
               return Reply::null();
             }});
  table.add({"take_section", {"main"}, commands::Runs::sync, [](Call&) {
               auto s = take_section();
               return Reply::json(s ? mivona::Json(*s) : mivona::Json(nullptr));
             }});
  table.add({"open_url", {"main"}, commands::Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, url, c, "url");
               if (url.size() < 8 || url.compare(0, 8, "https://") != 0)
                 return Reply::error("only https links can be opened");
               auto l = c.app().facility<platform::launcher::Launcher>();
               if (!l) return Reply::error("no program to open links with");
               if (auto r = l->open_uri(url); !r) return Reply::error(r.error(), commands::ErrorForm::system);
               return Reply::null();
             }});
}

}  // namespace app_window
