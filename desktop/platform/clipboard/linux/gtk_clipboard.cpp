/*
 * Reads and writes the desktop's clipboard on GTK's main thread for callers on any thread.
 * on_main() starts each request there and waits on a Pending that the request or a GTK callback
 * fills. read_all() is a chain: on_targets() lists the formats, read_next() and on_contents()
 * fetch them one by one, and on_text() adds the plain text and answers. write_all() gives GTK a
 * heap copy, which serve() reads for each paste and forget() deletes once GTK is done with it.
 */
#include "platform/clipboard/linux/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::clipboard::gtk {
namespace {

using mivona::Error;
using mivona::Result;

// One answer that arrives on the main thread and is awaited elsewhere (or on the main thread
// itself, by running its loop).
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<T>> value;
  void set(Result<T> v) {
    {
      std::lock_guard lock(mutex);
      // The first answer stands; later ones are dropped.
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
  bool has() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
};

// Runs `start` on the main thread; `start` arranges for the answer to be set. Waits for the
// answer up to `timeout` (no limit when zero) once `start` has run.
template <class T>
Result<T> on_main(App& app, std::chrono::milliseconds timeout,
                  std::function<void(std::shared_ptr<Pending<T>>)> start, const char* what) {
  // Shared, because a GTK callback may come after the wait has timed out; its own reference keeps
  // the Pending alive.
  auto pending = std::make_shared<Pending<T>>();
  if (app.on_main_thread()) {
    start(pending);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pending->has()) {
      if (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) break;
      // Doesn't block, since a blocking iteration could sleep past the deadline with no event to
      // wake it; the 1 ms pause keeps the loop from spinning. Other main-loop handlers run here
      // too, so a caller on the main thread must expect to be re-entered.
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
  } else {
    // The request starts on the main thread; its answer may come later from the main loop.
    if (!app.run_on_main([&] { start(pending); })) return Error("the main thread dropped the clipboard request");
    std::unique_lock lock(pending->mutex);
    // The predicate is tested before sleeping, so an answer set before this point isn't missed.
    if (timeout.count() > 0)
      pending->cv.wait_for(lock, timeout, [&] { return pending->value.has_value(); });
    else
      pending->cv.wait(lock, [&] { return pending->value.has_value(); });
    if (pending->value) return std::move(*pending->value);
    return Error(fmt::format("the clipboard's owner didn't answer {}", what));
  }
  std::lock_guard lock(pending->mutex);
  if (pending->value) return std::move(*pending->value);
  return Error(fmt::format("the clipboard's owner didn't answer {}", what));
}

GtkClipboard* the_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// Targets that describe the selection protocol itself rather than contents.
bool is_protocol_target(const char* name) {
  static const char* const kNames[] = {"TARGETS",   "TIMESTAMP",        "MULTIPLE",       "SAVE_TARGETS",
                                       "DELETE",    "INSERT_PROPERTY", "INSERT_SELECTION", "_GTK_TEXT_BUFFER_CONTENTS"};
  for (const char* n : kNames)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// The state of one read_all(), handed from callback to callback as a raw pointer: each takes it
// back into a unique_ptr at once, and release() passes it to the next request. targets[next] is
// the format to ask for next, and total counts the bytes kept so far.
struct ReadAll {
  std::shared_ptr<Pending<ClipboardContents>> pending;
  std::vector<GdkAtom> targets;
  size_t next = 0;
  size_t total = 0;
  ClipboardContents out;
};

void read_next(GtkClipboard* cb, std::unique_ptr<ReadAll> job);

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ReadAll> job(static_cast<ReadAll*>(data));
  if (text) job->out.text = std::string(text);
  job->pending->set(std::move(job->out));
}

void on_contents(GtkClipboard* cb, GtkSelectionData* sel, gpointer data) {
  std::unique_ptr<ReadAll> job(static_cast<ReadAll*>(data));
  // read_next() has already moved next on, so this answer belongs to the entry before it.
  GdkAtom target = job->targets[job->next - 1];
  gint length = sel ? gtk_selection_data_get_length(sel) : -1;
  // A negative length means there is no data for this target. A format that would take the total
  // past 64 MiB is skipped and the chain goes on: with 60 MiB kept, one of 10 MiB is left out, but
  // a later one of 3 MiB still fits.
  if (length >= 0 && job->total + static_cast<size_t>(length) <= SelectionClipboard::kMaxSavedBytes) {
    const guchar* bytes = gtk_selection_data_get_data(sel);
    gchar* name = gdk_atom_name(target);
    ClipboardFormat f;
    f.type = name;
    f.bits = gtk_selection_data_get_format(sel);
    // Copied, because the selection data belongs to GTK and is gone after the callback.
    if (bytes) f.data.assign(bytes, bytes + length);
    g_free(name);
    job->total += static_cast<size_t>(length);
    job->out.formats.push_back(std::move(f));
  }
  read_next(cb, std::move(job));
}

void read_next(GtkClipboard* cb, std::unique_ptr<ReadAll> job) {
  if (job->next < job->targets.size()) {
    // Taken, and next advanced, before release() empties job in the call below.
    GdkAtom target = job->targets[job->next++];
    gtk_clipboard_request_contents(cb, target, on_contents, job.release());
    return;
  }
  if (job->out.formats.empty()) {
    job->pending->set(std::move(job->out));
    return;
  }
  gtk_clipboard_request_text(cb, on_text, job.release());
}

void on_targets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer data) {
  std::unique_ptr<ReadAll> job(static_cast<ReadAll*>(data));
  // A null list leaves targets empty, and read_next() then answers with empty contents.
  for (gint i = 0; i < n && atoms; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (!is_protocol_target(name)) job->targets.push_back(atoms[i]);
    g_free(name);
  }
  read_next(cb, std::move(job));
}

// info is the format's index, which write_all() stored in its GtkTargetEntry.
void serve(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  auto* contents = static_cast<ClipboardContents*>(data);
  if (info >= contents->formats.size()) return;
  const ClipboardFormat& f = contents->formats[info];
  gtk_selection_data_set(sel, gdk_atom_intern(f.type.c_str(), FALSE), f.bits, f.data.data(),
                         static_cast<gint>(f.data.size()));
}

void forget(GtkClipboard*, gpointer data) { delete static_cast<ClipboardContents*>(data); }

}  // namespace

SelectionClipboard::SelectionClipboard(App& app, std::chrono::milliseconds owner_timeout)
    : app_(app), owner_timeout_(owner_timeout) {}

mivona::Result<std::optional<std::string>> SelectionClipboard::read_text() {
  using Text = std::optional<std::string>;
  return on_main<Text>(
      app_, owner_timeout_,
      [](std::shared_ptr<Pending<Text>> pending) {
        GtkClipboard* cb = the_clipboard();
        if (!cb) return pending->set(Error("no display for the clipboard"));
        // GTK carries a single raw pointer, so the shared_ptr itself goes on the heap; the
        // callback takes it over and deletes it, even when the reader has stopped waiting.
        auto* hold = new std::shared_ptr<Pending<Text>>(std::move(pending));
        gtk_clipboard_request_text(
            cb,
            [](GtkClipboard*, const gchar* text, gpointer data) {
              std::unique_ptr<std::shared_ptr<Pending<Text>>> p(static_cast<std::shared_ptr<Pending<Text>>*>(data));
              (*p)->set(text ? Text(std::string(text)) : Text());
            },
            hold);
      },
      "with its text");
}

mivona::Result<ClipboardContents> SelectionClipboard::read_all() {
  return on_main<ClipboardContents>(
      app_, owner_timeout_,
      [](std::shared_ptr<Pending<ClipboardContents>> pending) {
        GtkClipboard* cb = the_clipboard();
        if (!cb) return pending->set(Error("no display for the clipboard"));
        auto job = std::make_unique<ReadAll>();
        job->pending = std::move(pending);
        gtk_clipboard_request_targets(cb, on_targets, job.release());
      },
      "with its contents");
}

mivona::Status SelectionClipboard::write_text(std::string_view text) {
  std::string copy(text);
  // Needs no time limit: the lambda sets its answer before it returns, so no other application is
  // waited for.
  auto r = on_main<bool>(
      app_, std::chrono::milliseconds(0),
      [copy](std::shared_ptr<Pending<bool>> pending) {
        GtkClipboard* cb = the_clipboard();
        if (!cb) return pending->set(Error("no display for the clipboard"));
        gtk_clipboard_set_text(cb, copy.data(), static_cast<gint>(copy.size()));
        pending->set(true);
      },
      "");
  if (!r) return std::move(r).error();
  return {};
}

mivona::Status SelectionClipboard::write_all(const ClipboardContents& contents) {
  if (contents.formats.empty()) {
    // With no formats there is nothing for serve() to offer, so GTK is given the text itself.
    if (contents.text) return write_text(*contents.text);
    return {};
  }
  auto copy = std::make_shared<ClipboardContents>(contents);
  auto r = on_main<bool>(
      app_, std::chrono::milliseconds(0),
      [copy](std::shared_ptr<Pending<bool>> pending) {
        GtkClipboard* cb = the_clipboard();
        if (!cb) return pending->set(Error("no display for the clipboard"));
        std::vector<GtkTargetEntry> targets;
        // The entries keep the saved order of formats and borrow their names from copy, which
        // outlives the call below.
        for (size_t i = 0; i < copy->formats.size(); ++i)
          targets.push_back(GtkTargetEntry{const_cast<gchar*>(copy->formats[i].type.c_str()), 0,
                                           static_cast<guint>(i)});
        // Separate from copy, which goes when the request ends: serve() may need this one for as
        // long as the selection is owned.
        auto* owned = new ClipboardContents(*copy);
        if (!gtk_clipboard_set_with_data(cb, targets.data(), static_cast<guint>(targets.size()), serve,
                                         forget, owned)) {
          // GTK ignores both callbacks when the takeover fails, so forget() won't free it.
          delete owned;
          return pending->set(Error("couldn't take over the clipboard"));
        }
        pending->set(true);
      },
      "");
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace platform::clipboard::gtk
