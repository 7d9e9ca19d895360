/*
 * Saves text handed over by a page under a name the user picks. The command packs its arguments
 * into a `Request` and passes it to `save`, which checks the suggested name, opens the dialog on
 * the main thread and blocks its own thread until the answer comes back through a promise. Only
 * then is anything written. The "path" a page sends goes no further than the dialog's suggestion.
 */
#include "core/save_file.hpp"

#include <chrono>
#include <future>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/commands.hpp"

namespace save_file {
namespace {

using namespace std::chrono_literals;

using Chosen = std::optional<std::vector<std::string>>;

// How often a wait for the dialog checks that the main loop still runs: a dialog still open
// when the program ends never answers.
constexpr auto kLoopCheck = 250ms;

auto log() { return mivona::log::target("save_file"); }

}  // namespace

mivona::Status check_name(std::string_view name) {
  // Dots are refused only as the whole name: "notes..txt" passes, ".." and "a/notes.txt" fail. An
  // empty name passes too, and `save` then gives the dialog no default.
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return mivona::err("only the save dialog chooses where a file is saved: `{}` is not a file name", name);
  }
  return mivona::ok();
}

mivona::Result<std::optional<std::filesystem::path>> save(platform::App& app, const Request& request) {
  if (auto st = check_name(request.name); !st) return std::move(st).error();
  auto dialogs = app.facility<platform::dialogs::Dialogs>();
  if (!dialogs) return mivona::Error("the save dialog isn't available");

  platform::dialogs::FileRequest dialog;
  dialog.save = true;
  dialog.title = "Save";
  if (!request.name.empty()) dialog.default_path = request.name;
  dialog.filters = request.filters;

  // Shared because the callback can outlive this call: when the wait below gives up, the dialog
  // still holds its share of the promise. A promise takes one value, so the callback may answer
  // only once.
  auto answer = std::make_shared<std::promise<Chosen>>();
  std::future<Chosen> chosen = answer->get_future();
  // The outer function borrows this call's locals and must have run by the time `run_on_main`
  // returns; the inner one answers later, so it captures nothing but the promise.
  auto shown = app.run_on_main([&] {
    dialogs->choose_file(request.window, dialog, [answer](Chosen c) { answer->set_value(std::move(c)); });
  });
  if (!shown) return std::move(shown).error().context("showing the save dialog");
  while (chosen.wait_for(kLoopCheck) != std::future_status::ready) {
    if (auto alive = app.run_on_main([] {}); !alive) return mivona::Error("the program ended while the save dialog was open");
  }
  Chosen paths = chosen.get();
  // A cancelled dialog is a success without a path, whether it answers no list or an empty one.
  if (!paths || paths->empty()) return std::optional<std::filesystem::path>();
  std::filesystem::path path = paths->front();
  // An exported document, not the program's own data: readable as any file the user saves.
  if (auto st = mivona::files::write_atomic(path, request.contents, 0644); !st) return std::move(st).error();
  log()->info("saved {} bytes where the save dialog pointed", request.contents.size());
  return std::optional<std::filesystem::path>(path);
}

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;
  table.add({"save_text_file", {"main"}, commands::Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, path, c, "path");
               COMMAND_ARG(std::string, contents, c, "contents");
               Request request{c.window(), std::move(path), std::move(contents), {}};
               // Optional: the filters the dialog offers, as the dialog's own requests carry them.
               if (auto filters = c.arg<mivona::Json>("filters"))
                 request.filters = platform::dialogs::file_request(mivona::Json{{"filters", *filters}}, true).filters;
               // This blocks for as long as the user leaves the dialog open, hence the async
               // registration. The path is dropped: the page gets null after a save and after a
               // cancel alike.
               auto saved = save(c.app(), request);
               if (!saved) return Reply::error(saved.error(), commands::ErrorForm::system);
               return Reply::null();
             }});
}

}  // namespace save_file
