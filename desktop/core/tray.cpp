/*
 * Builds the tray icon and its menu, keeps them in step with dictation, recordings and updates,
 * and acts on clicks. The functions that refresh the menu return early until create has registered
 * the TrayMenu state. They work out their texts on the calling thread, keep a snapshot under the
 * state's mutex where one is needed, release it, and then pass the changes to the main thread
 * through on_main. refresh_recording ends in update, because the icon and status line depend on
 * both recordings and dictation. Clicks return to on_menu_event by the ids given in create, so an
 * id must match in both.
 */
#include "core/tray.hpp"

#include <glib.h>

#include <algorithm>
#include <span>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_window.hpp"
#include "core/debug.hpp"
#include "core/recording_sessions.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/tray_icons.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/shortcuts/shortcuts.hpp"

namespace tray {
namespace {

using platform::tray::Kind;
using platform::tray::MenuItem;
using State = dictation::Status::State;

auto logger() { return mivona::log::target("tray"); }

constexpr std::string_view kReady = "Ready";
// Takes the place of the status line while dictation is idle and setup::complete says no.
constexpr std::string_view kFinishSetup = "Finish setup to start dictating";
// A warning sign in text presentation, so menus draw it in the text's colour.
constexpr std::string_view kWarning = "\u26A0\uFE0E";

// Idle also serves a failed dictation, and a finished one while nothing is being recorded.
// Recording serves both a listening dictation and a running recording.
enum class Icon { idle, recording, transcribing };

std::span<const uint8_t> image(Icon icon) {
  switch (icon) {
    case Icon::recording: return icons::recording;
    case Icon::transcribing: return icons::transcribing;
    case Icon::idle: break;
  }
  return icons::idle;
}

// Null until create has registered the state, so a caller has to check before using it.
TrayMenu* menu(App& app) { return app.try_state<TrayMenu>(); }

// Runs the facility calls on the main thread and waits; each failure is dropped, and so is
// the whole change once the main loop has ended (the menu is gone with it).
template <class F>
void on_main(App& app, const F& change) {
  // The lambda below refers to `change` and, through it, to locals of the caller. That holds only
  // because the call waits for the main thread; a version that returned at once would leave those
  // references dangling.
  TrayMenu* m = menu(app);
  if (!m || !m->tray) return;
  platform::tray::Tray* tray = m->tray;
  (void)app.run_on_main([&] { change(*tray); });
}

// Returns a copy taken under the lock, so the caller can read titles while another thread's
// refresh_recording replaces the stored list.
std::vector<recordings::RecordingInfo> running(App& app) {
  TrayMenu* m = menu(app);
  if (!m) return {};
  std::lock_guard l(m->mutex);
  return m->recordings.active;
}

// The dictation controller's phase as a status (idle when there is no controller).
dictation::Status current_dictation(App& app) {
  auto* d = app.try_state<dictation::Dictation>();
  switch (d ? d->phase() : dictation::Phase::idle) {
    case dictation::Phase::recording: return dictation::Status::recording();
    case dictation::Phase::transcribing: return dictation::Status::transcribing();
    case dictation::Phase::idle: break;
  }
  return dictation::Status::idle();
}

// Replaces the first "{}" only, and a format without one comes back unchanged: "Open {}" with
// "Mivona" gives "Open Mivona".
std::string with_name(std::string_view format, std::string_view name) {
  std::string out(format);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

std::string lower(std::string_view text) { return mivona::text::to_lower(text); }

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Whether `next` continues the grapheme that `prev` belongs to: combining marks, joiners,
// variation selectors, skin-tone modifiers, emoji tags, CR LF, Hangul vowel and final jamo,
// and the second regional indicator of a flag (decided by the caller's count).
bool extends(char32_t prev, char32_t next) {
  if (prev == U'\r' && next == U'\n') return true;
  // A zero-width joiner binds on both sides, so the character after it belongs to the same
  // grapheme too. An emoji made of person, joiner, person is therefore not cut between its parts.
  if (next == 0x200D || prev == 0x200D) return true;
  if (g_unichar_ismark(static_cast<gunichar>(next))) return true;
  if ((next >= 0xFE00 && next <= 0xFE0F) || (next >= 0xE0100 && next <= 0xE01EF)) return true;
  if (next >= 0x1F3FB && next <= 0x1F3FF) return true;
  if (next >= 0xE0020 && next <= 0xE007F) return true;
  // Leading consonants below 0x1160 are left out because they begin a syllable rather than
  // continue one.
  if ((next >= 0x1160 && next <= 0x11FF) || (next >= 0xD7B0 && next <= 0xD7FB)) return true;
  return false;
}

}  // namespace

// Counts code points, not bytes, and the ellipsis comes on top of the limit. The cut starts at
// `limit` and moves left until the character after it begins a new grapheme. With limit 2 and the
// characters a, e, combining accent, x, the accent at index 2 extends the e, so the cut moves to 1
// and the result is "a…".
std::string cut_message(std::string_view message, size_t limit) {
  std::u32string chars = mivona::text::decode(message);
  if (chars.size() <= limit) return mivona::text::encode(chars);
  size_t cut = limit;
  // A flag is a pair of regional indicators, so what counts is how many stand directly before the
  // cut. In a row of four (two flags), cuts at 1 and 3 have odd runs and split a flag, while the
  // cut at 2 has a run of 2 and falls between flags.
  auto splits_flag = [&](size_t at) {
    if (at == 0 || !is_regional_indicator(chars[at]) || !is_regional_indicator(chars[at - 1])) return false;
    size_t run = 0;
    for (size_t i = at; i > 0 && is_regional_indicator(chars[i - 1]); --i) ++run;
    return run % 2 == 1;  // chars[at] pairs with the indicator before it
  };
  while (cut > 0 && (extends(chars[cut - 1], chars[cut]) || splits_flag(cut))) --cut;
  // A "character" longer than the whole limit is cut where the limit falls.
  if (cut == 0) cut = limit;
  std::string out = mivona::text::encode(std::u32string_view(chars).substr(0, cut));
  out += "…";
  return out;
}

// Splits at every plus sign and keeps modifiers as flags, so their order and repeats in the input
// don't matter: "Shift+Control+Digit5" sets flags 0 and 2, keeps the key "5" and gives
// "Ctrl+Shift+5". Modifier names match in any letter case, the "Key" and "Digit" prefixes only as
// written.
std::string shortcut_label(std::string_view accelerator) {
  // The modifiers in the order the desktop writes them, each once; CmdOrCtrl is Control here.
  constexpr std::string_view kNames[] = {"Ctrl", "Alt", "Shift", "Super"};
  // held[i] belongs to kNames[i], so the indexes set below must follow any change in that list's
  // order.
  bool held[std::size(kNames)] = {};
  std::vector<std::string_view> keys;
  size_t start = 0;
  while (true) {
    size_t plus = accelerator.find('+', start);
    std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string l = lower(part);
    if (l == "ctrl" || l == "control" || l == "cmdorctrl" || l == "commandorcontrol") {
      held[0] = true;
    } else if (l == "alt" || l == "option") {
      held[1] = true;
    } else if (l == "shift") {
      held[2] = true;
    } else if (l == "cmd" || l == "meta" || l == "super" || l == "command") {
      held[3] = true;
    } else {
      while (part.starts_with("Key")) part.remove_prefix(3);
      while (part.starts_with("Digit")) part.remove_prefix(5);
      keys.push_back(part);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string out;
  auto append = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (held[i]) append(kNames[i]);
  for (auto key : keys) append(key);
  return out;
}

// Asks the shortcut facility what is registered instead of relying on the setting alone. A missing
// facility, a shortcut that doesn't parse and one that isn't registered all lead to the hint about
// Settings.
std::string status_text(App& app) {
  settings::Settings s = settings::load(app);
  bool registered = false;
  if (auto shortcuts = app.facility<platform::shortcuts::GlobalShortcuts>()) {
    auto key = platform::shortcuts::parse(s.shortcut);
    registered = key && shortcuts->is_registered(*key);
  }
  if (registered) return fmt::format("{} — hold {} to dictate", kReady, shortcut_label(s.shortcut));
  return fmt::format("{} — set a shortcut in Settings", kReady);
}

mivona::Status create(App& app, platform::tray::Tray& tray) {
  const std::string name = "Mivona";
  platform::tray::IconLook look;
  look.id = std::string(kIconId);
  auto idle = image(Icon::idle);
  look.image.assign(idle.begin(), idle.end());
  look.is_template = true;
  look.tooltip = "Mivona";
  look.title = "";
  look.menu_on_left_click = true;
  auto item = [](std::string id, std::string text, bool enabled, std::string accelerator = {}) {
    return MenuItem{std::move(id), Kind::item, std::move(text), std::move(accelerator), enabled, false};
  };
  const MenuItem separator{"", Kind::separator, "", "", true, false};
  // The status line and "Copy Last Dictation" start disabled; update enables them once there is a
  // recording to show or a finished dictation to copy.
  look.menu = {
      item("status", status_text(app), false),
      item("open", with_name("Open {}", name), true),
      separator,
      item("toggle", "Start Dictation", true),
      item("copy_last", "Copy Last Dictation", false),
      item("history", "Dictation History…", true),
      separator,
      item("record_meeting", "Record Meeting", true),
      item("record_note", "Record Voice Note", true),
      separator,
      item("settings", "Settings…", true, "CmdOrCtrl+,"),
      MenuItem{"debug", Kind::check, "Debug Panel", "", true, false},
      item("update", "Check for Updates…", true),
      item("quit", with_name("Quit {} Completely", name), true),
  };
  // The click handler keeps this bare pointer, so the App must outlive the icon.
  platform::App* handle = &app;
  MIVONA_TRY_CTX(tray.create(look, [handle](const std::string& id) { on_menu_event(*handle, id); }),
                 "couldn't create the tray icon");
  // Registered only after the icon exists: when creation fails, menu() stays null and later
  // refreshes do nothing.
  auto state = std::make_shared<TrayMenu>();
  state->tray = &tray;
  app.manage(state);
  return {};
}

// Running recordings are looked up only while dictation is idle or done. A listening, transcribing
// or failed dictation therefore takes the status line and icon over from a recording, which gets
// them back with the next idle or done status.
void update(App& app, const dictation::Status& status) {
  TrayMenu* m = menu(app);
  if (!m || !m->tray) return;
  const bool idle_like = status.state == State::idle || status.state == State::done;

  // Everything the texts depend on is read here, on the calling thread.
  std::string text;
  Icon icon = Icon::idle;
  std::string toggle = "Start Dictation";
  std::vector<recordings::RecordingInfo> recordings;
  switch (status.state) {
    case State::recording:
      text = "Listening… (Esc to cancel)";
      icon = Icon::recording;
      toggle = "Finish Dictation";
      break;
    case State::transcribing:
      text = "Transcribing…";
      icon = Icon::transcribing;
      break;
    case State::idle:
    case State::done:
      recordings = running(app);
      if (!recordings.empty()) {
        // When several recordings run, the last in the list is named. Its title is lowered to fit
        // mid-sentence: "Meeting" gives "Recording meeting — Show Transcript".
        text = fmt::format("Recording {} — Show Transcript", lower(recordings.back().title));
        icon = Icon::recording;
      } else {
        text = status_text(app);
      }
      break;
    case State::error:
      text = fmt::format("{} {}", kWarning, cut_message(status.text));
      break;
  }
  const bool complete = setup::complete(app);
  // Placed after the switch so that it overrides the idle text chosen there; done and error keep
  // theirs.
  if (status.state == State::idle && !complete) text = std::string(kFinishSetup);
  const bool status_enabled = idle_like && !recordings.empty();

  on_main(app, [&](platform::tray::Tray& tray) {
    if (!tray.exists(kIconId)) return;
    (void)tray.set_icon(image(icon));
    (void)tray.set_icon_as_template(true);
    (void)tray.set_text("status", text);
    (void)tray.set_enabled("status", status_enabled);
    (void)tray.set_text("toggle", toggle);
    (void)tray.set_enabled("toggle", status.state != State::transcribing);
    // No status turns this off again, so on_menu_event checks for itself that there is a text to
    // copy.
    if (status.state == State::done) (void)tray.set_enabled("copy_last", true);
    (void)tray.set_text("settings", complete ? "Settings…" : "Finish Setup…");
  });
}

void refresh_recording(App& app, const recordings::RecordingStatus& status) {
  TrayMenu* m = menu(app);
  if (!m) return;
  {
    // Stored before the call to update at the end, which reads the list back through running(); in
    // the other order the status line would show the previous recordings.
    std::lock_guard l(m->mutex);
    m->recordings = status;
  }
  const auto& running = status.active;
  auto runs = [&](recordings::Kind kind) {
    return std::any_of(running.begin(), running.end(), [&](const recordings::RecordingInfo& r) { return r.kind == kind; });
  };
  std::string meeting = runs(recordings::Kind::meeting) ? "Stop Recording Meeting" : "Record Meeting";
  std::string note = runs(recordings::Kind::note) ? "Stop Voice Note" : "Record Voice Note";
  const std::string transcribe = settings::load(app).transcribe_shortcut;
  // The shortcut is part of the item's text, so it has to be added again each time the label
  // changes.
  if (!transcribe.empty()) note = fmt::format("{}  {}", note, shortcut_label(transcribe));
  on_main(app, [&](platform::tray::Tray& tray) {
    (void)tray.set_text("record_meeting", meeting);
    (void)tray.set_text("record_note", note);
  });
  update(app, current_dictation(app));
}

void refresh_update(App& app, const std::optional<updates::UpdateStatus>& status) {
  TrayMenu* m = menu(app);
  if (!m) return;
  {
    // The lock ends before on_main waits for the main thread. The click handler there takes the
    // same mutex, and holding it across the wait could block both threads for good.
    std::lock_guard l(m->mutex);
    m->update = status;
  }
  using UpdateState = updates::UpdateStatus::State;
  std::string text = "Check for Updates…";
  if (status) {
    // States not listed here, and a missing status, leave the item offering a check.
    switch (status->state) {
      case UpdateState::checking: text = "Checking for Updates…"; break;
      case UpdateState::downloading: text = fmt::format("Downloading {}…", status->version); break;
      case UpdateState::ready: text = fmt::format("Restart to Install {}", status->version); break;
      default: break;
    }
  }
  on_main(app, [&](platform::tray::Tray& tray) { (void)tray.set_text("update", text); });
}

void refresh_update(App& app) { refresh_update(app, updates::imp::current(app)); }

void set_debug_checked(App& app, bool on) {
  on_main(app, [&](platform::tray::Tray& tray) { (void)tray.set_checked("debug", on); });
}

bool shown(App& app) {
  TrayMenu* m = menu(app);
  return m && m->tray && m->tray->exists(kIconId) && m->tray->shown();
}

// An id that matches no branch is ignored, which includes the empty id of the separators.
void on_menu_event(App& app, std::string_view id) {
  if (id == "open" || id == "status") {
    app_window::show(app);
  } else if (id == "toggle") {
    if (app.try_state<dictation::Dictation>()) dictation::toggle(app);
  } else if (id == "copy_last") {
    auto* d = app.try_state<dictation::Dictation>();
    if (!d) return;
    std::optional<std::string> last = d->last();
    auto clipboard = app.facility<platform::clipboard::Clipboard>();
    if (!last || !clipboard) return;
    if (auto r = clipboard->write_text(*last); !r) logger()->debug("couldn't copy the last dictation: {}", r.error());
  } else if (id == "history") {
    app_window::show_section(app, "history");
  } else if (id == "record_meeting") {
    recording_sessions::toggle(app, recordings::Kind::meeting);
  } else if (id == "record_note") {
    recording_sessions::toggle(app, recordings::Kind::note);
  } else if (id == "settings") {
    app_window::show_section(app, "settings");
  } else if (id == "debug") {
    auto* d = app.try_state<debug::Debug>();
    // Without a Debug state the panel counts as off, so the click asks for it to be turned on.
    debug::set(app, !(d && d->capture.load()));
  } else if (id == "update") {
    // The item offers what it shows: a restart into the ready build, or else a check.
    bool ready = false;
    if (TrayMenu* m = menu(app)) {
      std::lock_guard l(m->mutex);
      ready = m->update && m->update->state == updates::UpdateStatus::State::ready;
    }
    if (ready) {
      updates::imp::restart(app);
    } else {
      platform::App* handle = &app;
      // A check blocks on the network and on unpacking, and its status changes wait for the main
      // thread, so it can't run in this handler.
      app.runtime().spawn([handle] { updates::imp::check(*handle); });
    }
  } else if (id == "quit") {
    app.exit(0);
  }
}

}  // namespace tray
