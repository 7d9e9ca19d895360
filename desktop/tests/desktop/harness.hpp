// Runs the real GTK application with the five declared windows, each showing the test page
// (tests/desktop/pages) with the real bridge module and the page modules that tests import
// (built by the pages build into desktop/pages/dist-test). The GTK loop runs on the test's
// main thread; the test body runs on a thread of its own and talks to the pages through
// scripts and the `report` command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "core/commands.hpp"
#include "platform/app/linux/gtk_app.hpp"
#include "platform/linux_backends.hpp"

namespace harness {

using mivona::Json;
using namespace std::chrono_literals;

inline platform::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing test file " << p << " (run the pages build: npm run build)";
  return platform::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MapAssets : public platform::AssetProvider {
 public:
  std::optional<platform::Bytes> get(std::string_view path) const override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, platform::Bytes> files;
};

struct Report {
  std::string window;
  std::string key;
  Json value;
};

class Harness {
 public:
  Harness() {
    const std::filesystem::path src = MIVONA_SOURCE_DIR;
    auto assets = std::make_shared<MapAssets>();
    platform::Bytes page = read_file(src / "desktop/tests/desktop/pages/test.html");
    for (const char* p : {"/index.html", "/indicator.html", "/engine.html", "/debug.html", "/meeting-prompt.html"}) {
      assets->files[p] = page;
    }
    assets->files["/other.html"] = read_file(src / "desktop/tests/desktop/pages/other.html");
    assets->files["/test.js"] = read_file(src / "desktop/tests/desktop/pages/test.js");
    for (const char* module : {"bridge.js", "transcript.js", "clipboard.js"})
      assets->files[std::string("/") + module] = read_file(src / "desktop/pages/dist-test" / module);

    auto context = config::build(config::Inputs{});
    EXPECT_TRUE(context.ok());
    platform::AppConfig cfg = context->app;
    cfg.assets = assets;
    platform::gtk::Options options;
    options.unique = false;
    data_dir_ = std::filesystem::temp_directory_path() / ("mivona-desktop-test-" + std::to_string(::getpid()));
    options.data_dir = data_dir_.string();
    app = std::make_unique<platform::gtk::GtkApp>(cfg, options);
    add_commands();
  }

  ~Harness() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  // Runs the loop; body runs on a thread of its own once every page reported ready, and the
  // loop ends when it returns (or after the time limit, which fails the test).
  void run(std::function<void()> body, std::chrono::seconds limit = 60s) {
    auto handle = app.get();
    app->set_command_handler([this, handle](platform::Invocation inv) { table.handle(*handle, std::move(inv)); });
    std::thread worker;
    int status = app->run([&](platform::RunEvent e) {
      events.push_back(e);
      if (e != platform::RunEvent::ready) return;
      platform::install_linux_backends(*handle, app->config());
      worker = std::thread([this, body, limit] {
        if (wait_ready(limit)) body();
        app->exit(0);
      });
    });
    if (worker.joinable()) worker.join();
    EXPECT_EQ(status, 0);
  }

  bool wait_ready(std::chrono::seconds limit, size_t count = 5) {
    std::unique_lock l(mutex_);
    bool ok = cv_.wait_for(l, limit, [&] { return ready_.size() >= count; });
    if (!ok) ADD_FAILURE() << "only " << ready_.size() << " pages became ready";
    return ok;
  }

  // Runs a script in a window's page (from any thread).
  void eval(const std::string& label, const std::string& script) {
    app->post_main([this, label, script] { app->evaluate(label, script, [](std::string) {}); });
  }

  // Runs a script in a window's page (from any thread) and answers its result as JSON text
  // ("error: ..." when it failed, "" when no answer came).
  std::string evaluate(const std::string& label, const std::string& script,
                       std::chrono::milliseconds limit = 10000ms) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    app->post_main([this, label, script, answer] {
      app->evaluate(label, script, [answer](std::string r) { answer->set_value(std::move(r)); });
    });
    return result.wait_for(limit) == std::future_status::ready ? result.get() : std::string();
  }

  // Polls `done` every 20 ms (from the test body's thread) until it holds or `limit` passes.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The first report with this key from this window that arrives after `after` reports.
  std::optional<Json> wait_report(const std::string& window, const std::string& key,
                                  std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock l(mutex_);
    std::optional<Json> found;
    cv_.wait_for(l, limit, [&] {
      for (size_t i = taken_.count(window + "\n" + key) ? taken_[window + "\n" + key] : 0; i < reports_.size(); ++i) {
        if (reports_[i].window == window && reports_[i].key == key) {
          found = reports_[i].value;
          taken_[window + "\n" + key] = i + 1;
          return true;
        }
      }
      return false;
    });
    if (!found) ADD_FAILURE() << "no report " << key << " from " << window;
    return found;
  }

  std::vector<Report> reports() {
    std::lock_guard l(mutex_);
    return reports_;
  }

  // Runs a step in a page and waits for its outcome ({"ok": value} or {"err": text}).
  Json step(const std::string& window, const std::string& key, const std::string& js_function,
            std::chrono::milliseconds limit = 10000ms) {
    eval(window, "step(" + Json(key).dump() + ", " + js_function + ")");
    return wait_report(window, key, limit).value_or(Json(nullptr));
  }

  std::shared_ptr<platform::Channel> channel() {
    std::lock_guard l(mutex_);
    return channel_;
  }

  void forget_ready() {
    std::lock_guard l(mutex_);
    ready_.clear();
  }

  std::unique_ptr<platform::gtk::GtkApp> app;
  commands::Table table;
  std::vector<platform::RunEvent> events;  // main thread only

 private:
  void add_commands() {
    using commands::Call;
    using commands::Reply;
    using commands::Runs;
    const std::vector<std::string> all = {"main", "indicator", "engine", "debug", "meeting-prompt"};
    table.add({"page_ready", all, Runs::sync, [this](Call& c) {
                 std::lock_guard l(mutex_);
                 ready_.insert(c.window());
                 cv_.notify_all();
                 return Reply::null();
               }});
    table.add({"report", all, Runs::sync, [this](Call& c) {
                 COMMAND_ARG(std::string, key, c, "key");
                 COMMAND_ARG(Json, value, c, "value");
                 std::lock_guard l(mutex_);
                 reports_.push_back({c.window(), key, value});
                 cv_.notify_all();
                 return Reply::null();
               }});
    table.add({"echo", all, Runs::sync, [](Call& c) {
                 COMMAND_ARG(Json, value, c, "value");
                 return Reply::json(value);
               }});
    table.add({"echo_async", all, Runs::async, [](Call& c) {
                 COMMAND_ARG(Json, value, c, "value");
                 return Reply::json(Json{{"async", value}});
               }});
    table.add({"bytes", all, Runs::sync, [](Call&) { return Reply::bytes({0, 1, 2, 254, 255}); }});
    table.add({"fail", all, Runs::sync, [](Call&) {
                 return Reply::error(mivona::Error("inner").context("outer"), commands::ErrorForm::full);
               }});
    table.add({"needs_u32", all, Runs::sync, [](Call& c) {
                 COMMAND_ARG(uint32_t, n, c, "n");
                 return Reply::json(n);
               }});
    table.add({"raw", {"engine", "main"}, Runs::async, [](Call& c) {
                 const platform::Bytes* b = c.bytes();
                 if (!b) return Reply::error("expected raw audio");
                 uint64_t sum = 0;
                 for (uint8_t x : *b) sum += x;
                 return Reply::json(Json{{"size", b->size()}, {"sum", sum}});
               }});
    table.add({"main_only", {"main"}, Runs::sync, [](Call&) { return Reply::json("main"); }});
    table.add({"attach", {"engine"}, Runs::sync, [this](Call& c) {
                 COMMAND_ARG(std::shared_ptr<platform::Channel>, channel, c, "channel");
                 std::lock_guard l(mutex_);
                 channel_ = channel;
                 return Reply::null();
               }});
  }

  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> ready_;
  std::vector<Report> reports_;
  std::map<std::string, size_t> taken_;
  std::shared_ptr<platform::Channel> channel_;
};

}  // namespace harness
