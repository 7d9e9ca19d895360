/*
 * Delivers text and key presses to the focused application, by Control-V through the clipboard or
 * by typing it in pieces. The public functions forward to versions in `imp` that take a Pacing,
 * which supplies the pauses and the way a restore job is started. A paste depends on its order:
 * save the old clipboard, wait for the keyboard, write the text, pause, press the keys on the main
 * thread, then schedule the restore. Pasting and Return hand their key presses to the main thread
 * and wait, while typing stays on the calling thread.
 */
#include "core/paste.hpp"

#include <memory>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "platform/keyboard/keyboard.hpp"

namespace paste {
namespace {

using mivona::Error;
using mivona::Status;

// Runs a key task on the main thread and waits for its result without a time limit. A task
// that never ran because the main loop ended first (the program is shutting down) gives
// `dropped`.
Status on_main(platform::App& app, std::function<Status()> task, const char* dropped) {
  // Two results are nested here: the outer one is empty when the task never ran, the inner one is
  // the task's own status. Because this call waits, tasks may capture the caller's locals by
  // reference.
  auto ran = app.run_on_main(std::move(task));
  if (!ran) return Error(dropped);
  return std::move(*ran);
}

}  // namespace

namespace imp {

Pacing default_pacing() {
  Pacing p;
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // The thread is detached, so the job has to own whatever it uses.
  p.start_restore = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  return p;
}

std::vector<std::string> chunks(std::string_view text, size_t max_units) {
  std::vector<std::string> out;
  std::u32string current;
  size_t units = 0;
  for (char32_t c : mivona::text::decode(text)) {
    size_t width = c >= 0x10000 ? 2 : 1;
    // The test for an empty chunk lets a character wider than the limit through instead of pushing
    // an empty string first. With the limit at 20, 19 letters followed by an emoji make 19 + 2 =
    // 21, so the cut falls before the emoji and the next chunk starts at 2 units.
    if (!current.empty() && units + width > max_units) {
      out.push_back(mivona::text::encode(current));
      current.clear();
      units = 0;
    }
    current.push_back(c);
    units += width;
  }
  // Empty input reaches this point with nothing collected and gives no chunks.
  if (!current.empty()) out.push_back(mivona::text::encode(current));
  return out;
}

void restore(const RestoreJob& job, platform::clipboard::Clipboard& clipboard) {
  // A failed read and a clipboard without text both count as changed, so the old contents are not
  // written over something unknown.
  auto now = clipboard.read_text();
  if (!now || !*now || **now != job.pasted) return;  // the user copied something else meanwhile
  (void)clipboard.write_all(job.previous);
}

Status insert_text(platform::App& app, std::string_view text, bool restore_after, const Pacing& pacing,
                   std::optional<std::shared_future<Saved>> saved) {
  auto clipboard = app.facility<platform::clipboard::Clipboard>();
  if (!clipboard) return Error("the clipboard isn't available");

  // Everything the clipboard holds, not only its text: an image or a file list the user had
  // copied comes back too. A failed read leaves nothing to restore.
  Saved previous;
  // This has to come before write_text, or the pasted text itself would be saved. A future without
  // shared state can't be waited on, hence the valid() test and the fresh read as fallback.
  if (restore_after) previous = saved && saved->valid() ? saved->get() : save_clipboard(app);

  // Keys sent while the user still holds the dictation shortcut wouldn't reach the application.
  if (auto keyboard = app.facility<platform::keyboard::Keyboard>()) {
    // Waiting before the clipboard is written means that a failure here leaves the user's
    // clipboard untouched.
    if (auto ready = keyboard->wait_until_keys_reach_focus(); !ready) return ready;
  }
  if (auto written = clipboard->write_text(text); !written) return written;
  pacing.sleep(pacing.before_paste);

  if (auto pasted = on_main(app, [&app] { return send_paste(app); }, "paste was dropped"); !pasted) return pasted;

  if (previous) {
    // The job needs its own copy of the text, since the view may dangle once this function has
    // returned. Sharing it by pointer spares copying the contents whenever the std::function is
    // copied.
    auto job = std::make_shared<RestoreJob>(RestoreJob{std::string(text), std::move(*previous)});
    // `sleep` and `pause` are captured by value because the public wrappers pass a temporary
    // Pacing, which is gone before the job wakes up.
    pacing.start_restore([job, clipboard, sleep = pacing.sleep, pause = pacing.before_restore] {
      sleep(pause);
      restore(*job, *clipboard);
    });
  }
  return {};
}

Status press_return(platform::App& app, const Pacing& pacing) {
  // The fixed pause comes first, so the keyboard check that follows is still fresh when Return is
  // clicked.
  pacing.sleep(pacing.before_return);
  if (auto keyboard = app.facility<platform::keyboard::Keyboard>()) {
    if (auto ready = keyboard->wait_until_keys_reach_focus(); !ready) return ready;
  }
  return on_main(
      app,
      [&app]() -> Status {
        auto keyboard = app.facility<platform::keyboard::Keyboard>();
        if (!keyboard) return Error("synthetic keyboard input isn't available");
        auto synth = keyboard->synthesizer();
        if (!synth) return std::move(synth).error();
        return (*synth)->click(platform::keyboard::Key::enter);
      },
      "Return was dropped");
}

Status type_text(platform::App& app, std::string_view text, const Pacing& pacing) {
  auto keyboard = app.facility<platform::keyboard::Keyboard>();
  if (!keyboard) return Error("no event source");
  auto source = keyboard->text_source();
  if (!source) return std::move(source).error().context("no event source");
  for (const std::string& chunk : chunks(text)) {
    if (auto typed = (*source)->type(chunk); !typed) return std::move(typed).error().context("couldn't create key event");
    // The pause follows the last chunk too: 45 plain letters go out as 20, 20 and 5, with three
    // pauses.
    pacing.sleep(pacing.after_chunk);
  }
  return {};
}

}  // namespace imp

namespace {

imp::Pacing runtime_pacing(platform::App& app) {
  imp::Pacing pacing = imp::default_pacing();
  // The clipboard comes back on a kept thread of the runtime, not a new one per paste.
  pacing.start_restore = [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); };
  return pacing;
}

}  // namespace

Status insert_text(platform::App& app, std::string_view text, bool restore) {
  return imp::insert_text(app, text, restore, runtime_pacing(app));
}

Status insert_text(platform::App& app, std::string_view text, bool restore, std::shared_future<Saved> saved) {
  return imp::insert_text(app, text, restore, runtime_pacing(app), std::move(saved));
}

Saved save_clipboard(platform::App& app) {
  auto clipboard = app.facility<platform::clipboard::Clipboard>();
  if (!clipboard) return std::nullopt;
  if (auto contents = clipboard->read_all(); contents && !contents->empty()) return std::move(*contents);
  // Without saved contents insert_text schedules no restore, and the pasted text stays on the
  // clipboard.
  return std::nullopt;
}

Status send_paste(platform::App& app) {
  auto keyboard = app.facility<platform::keyboard::Keyboard>();
  if (!keyboard) return Error("synthetic keyboard input isn't available");
  auto synth = keyboard->synthesizer();
  if (!synth) return std::move(synth).error();
  if (auto pressed = (*synth)->press(platform::keyboard::Key::control); !pressed) return pressed;
  Status clicked = (*synth)->click(platform::keyboard::Key::v);
  // Control is released before the click's result is looked at; returning early would leave the
  // key held down for the user. If both calls fail, the release error is the one reported.
  Status released = (*synth)->release(platform::keyboard::Key::control);
  if (!released) return released;
  return clicked;
}

Status press_return(platform::App& app) { return imp::press_return(app, imp::default_pacing()); }

Status type_text(platform::App& app, std::string_view text) {
  return imp::type_text(app, text, imp::default_pacing());
}

}  // namespace paste
