/*
 * Finds free key combinations, registers the chosen ones with the platform and routes presses to
 * the dictation and recording code. Conflict checks turn shortcut texts into Keys, so they compare
 * what is pressed rather than how it is written, while registration and routing use the platform's
 * HotKey and its id. register_shortcuts clears everything before it registers; replace_shortcuts
 * builds on it to go back after a failure. Escape is handled apart from the other two:
 * set_cancel_enabled only records a wish in CancelState, and reconcile_cancel, posted to the main
 * thread, brings the registration in line with it.
 */
#include "core/shortcuts.hpp"

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/settings.hpp"
#include "core/dictation.hpp"
#include "core/recording_sessions.hpp"
#include "platform/autostart/autostart.hpp"

namespace shortcuts {
namespace {

namespace ps = platform::shortcuts;

auto root_log() { return mivona::log::target(""); }

// The 76 keys a shortcut comparison knows.
constexpr std::string_view kTableKeys[] = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Equal", "Minus", "Period", "Quote", "Semicolon", "Slash",
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Backspace", "Enter", "Space", "Tab", "Escape",
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",
    "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20",
};
// The array takes its size from its initialisers, so without this check a key lost in an edit
// would still compile and silently stop matching.
static_assert(std::size(kTableKeys) == 76);

// Empty in two cases: the text doesn't parse, or it parses to a key outside kTableKeys.
std::optional<Keys> keys_of_text(std::string_view accelerator) {
  auto hk = ps::parse(accelerator);
  if (!hk) return std::nullopt;
  return Keys::of(*hk);
}

// Order is preference: first_free takes the first entry without a conflict. Its fallback repeats
// the first entry as a literal, so the two have to change together.
constexpr std::string_view kDictationCandidates[] = {"Alt+Space", "Alt+Shift+Space", "Control+Alt+Space",
                                                     "Super+Shift+Space"};
// Control+Alt+T is not among them: many desktops open a terminal with it, and not all of them
// say so in settings that can be read.
constexpr std::string_view kTranscribeCandidates[] = {"Alt+Shift+T", "Control+Alt+Y", "Control+Alt+Shift+T"};

// Without the DesktopBindings facility this answers "nobody", the same as when no binding matches.
// The first matching binding in the list names the owner.
std::optional<std::string> desktop_owner(App& app, const Keys& keys) {
  auto bindings = app.facility<ps::DesktopBindings>();
  if (!bindings) return std::nullopt;
  for (const auto& b : bindings->list()) {
    // Keys::of gives an optional; an empty one is unequal to any Keys, so bindings on keys outside
    // the table are skipped here.
    if (Keys::of(b.key) != keys) continue;
    if (b.name.empty()) return std::string("the desktop's own shortcut");
    return fmt::format("the desktop's shortcut for “{}”", b.name);
  }
  return std::nullopt;
}

// The development build keeps its settings beside ours: <data dir>/../io.mivona.desktop.dev.
std::optional<std::string> dev_build_owner(App& app, std::string_view accelerator) {
  std::filesystem::path data = app.paths().data_dir;
  if (data.empty()) return std::nullopt;
  // A file that is absent, unreadable or not the expected JSON counts as no owner, so a broken
  // development profile can't block a shortcut.
  auto text = mivona::files::read_all(data.parent_path() / "io.mivona.desktop.dev" / "settings.json");
  if (!text) return std::nullopt;
  auto json = mivona::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("settings");
  if (it == json->end() || !it->is_object()) return std::nullopt;
  // Dictation is looked at first and therefore named if both entries hold the same keys. An entry
  // that is missing or not a string is passed over without giving up on the other.
  for (const auto& [key, word] : {std::pair{"shortcut", "dictation"}, std::pair{"transcribeShortcut", "transcribe"}}) {
    auto v = it->find(key);
    if (v == it->end() || !v->is_string()) continue;
    if (same(v->get<std::string>(), accelerator)) return fmt::format("{}'s {}", "Mivona Dev", word);
  }
  return std::nullopt;
}

std::shared_ptr<ps::GlobalShortcuts> facility(App& app) { return app.facility<ps::GlobalShortcuts>(); }

// Reads the wish and the dictation's state when it runs, not when it was posted. If "on" and "off"
// are both queued before either runs, both runs see "off": the first unregisters Escape if needed
// and the second finds nothing to do.
void reconcile_cancel(App& app) {
  auto g = facility(app);
  auto* state = app.try_state<CancelState>();
  if (!g || !state) return;
  bool want = state->wanted.load() && dictation::is_active(app);
  HotKey esc = cancel_key();
  // Already in the wanted state: registering or unregistering a second time is avoided, which
  // makes repeated calls harmless.
  if (want == g->is_registered(esc)) return;
  auto r = want ? g->register_key(esc) : g->unregister_key(esc);
  if (!r) root_log()->warn("couldn't toggle cancel shortcut: {}", r.error());
}

}  // namespace

// Translates the platform's modifier bits into the mask used for comparisons; other modifier bits
// are dropped and so don't affect equality. Control+Alt+Shift+T, for example, gives 0x1000 + 0x800
// + 0x200 = 0x1a00.
std::optional<Keys> Keys::of(HotKey key) {
  std::string_view name = ps::key_name(key.code);
  bool known = false;
  for (auto k : kTableKeys) known = known || k == name;
  if (!known) return std::nullopt;
  uint32_t mods = 0;
  if (key.mods & ps::kSuper) mods |= kCommand;
  if (key.mods & ps::kShift) mods |= kShiftMask;
  if (key.mods & ps::kAlt) mods |= kOption;
  if (key.mods & ps::kControl) mods |= kControlMask;
  return Keys{key.code, mods};
}

// Two texts that don't parse are not the same, even when they are identical strings.
bool same(std::string_view a, std::string_view b) {
  auto ka = keys_of_text(a);
  auto kb = keys_of_text(b);
  return ka && kb && *ka == *kb;
}

// The desktop is asked first, so its binding is the one reported when the development build uses
// the keys too. An empty answer doesn't prove that the text is a valid shortcut.
std::optional<std::string> conflict(App& app, std::string_view accelerator) {
  auto keys = keys_of_text(accelerator);
  if (!keys) return std::nullopt;
  if (auto owner = desktop_owner(app, *keys)) return owner;
  return dev_build_owner(app, accelerator);
}

std::string first_free(App& app) {
  for (auto c : kDictationCandidates)
    if (!conflict(app, c)) return std::string(c);
  return "Alt+Space";
}

std::string first_free_transcribe(App& app, std::string_view dictation) {
  // The comparison with the dictation shortcut comes first because it needs neither the desktop's
  // bindings nor a file. The fallback below may still equal the dictation shortcut;
  // register_shortcuts then leaves it out.
  for (auto c : kTranscribeCandidates)
    if (!same(c, dictation) && !conflict(app, c)) return std::string(c);
  return std::string(kTranscribeCandidates[0]);
}

Bindings bindings_of(const settings::Settings& record) { return {record.shortcut, record.transcribe_shortcut}; }

mivona::Status register_shortcuts(App& app, const settings::Settings& record) {
  return register_shortcuts(app, bindings_of(record));
}

mivona::Status register_shortcuts(App& app, const Bindings& bindings) {
  auto dictation = ps::parse(bindings.shortcut);
  if (!dictation) return std::move(dictation).error();
  auto g = facility(app);
  if (!g) return mivona::Error("global shortcuts aren't available");
  // From here the earlier shortcuts are gone, and a failure to register the dictation shortcut
  // leaves none in place. replace_shortcuts exists to recover from that.
  MIVONA_TRY_CTX(g->unregister_all(), "couldn't release the shortcuts");
  if (auto r = g->register_key(*dictation); !r) return std::move(r).error();
  if (bindings.transcribe.empty() || same(bindings.transcribe, bindings.shortcut)) return mivona::ok();
  auto transcribe = ps::parse(bindings.transcribe);
  // A parse failure and a registration failure end in the same Status, so one warning covers both
  // and the dictation shortcut stays registered.
  mivona::Status r = transcribe ? g->register_key(*transcribe) : mivona::Status(transcribe.error());
  if (!r) root_log()->warn("couldn't register the transcribe shortcut {}: {}", bindings.transcribe, r.error());
  return mivona::ok();
}

// Only a failure that register_shortcuts returns leads back to `previous`. If just the transcribe
// shortcut of `next` fails, that counts as success and `next` stays.
mivona::Status replace_shortcuts(App& app, const Bindings& next, const Bindings& previous) {
  auto r = register_shortcuts(app, next);
  if (r) return r;
  // Whatever the failed attempt released, the previous shortcuts come back.
  if (auto back = register_shortcuts(app, previous); !back)
    root_log()->warn("couldn't restore the shortcuts {}: {}", previous.shortcut, back.error());
  return r;
}

// The dictation and transcribe shortcuts stay off until register_shortcuts or replace_shortcuts is
// called again.
mivona::Status suspend(App& app) {
  auto g = facility(app);
  if (!g) return mivona::Error("global shortcuts aren't available");
  return g->unregister_all();
}

// Compares platform ids, not Keys, so a transcribe shortcut on a key outside the table is
// recognised too. A stored text that doesn't parse matches nothing.
bool is_transcribe_shortcut(App& app, HotKey key) {
  auto t = ps::parse(settings::load(app).transcribe_shortcut);
  return t && t->id() == key.id();
}

HotKey cancel_key() {
  static const HotKey esc = [] {
    auto k = ps::parse("Escape");
    return k ? *k : HotKey{};
  }();
  return esc;
}

// Dictation is the fallback route: a key that is neither Escape nor the transcribe shortcut goes
// there without being compared with the dictation setting.
void on_global_shortcut(App& app, HotKey key, KeyState state) {
  if (key.id() == cancel_key().id()) {
    // Acting on the release as well would cancel twice for one keystroke.
    if (state != KeyState::pressed) return;
    dictation::cancel(app);
    // Escape belongs to a running dictation only; drop it when none runs any more.
    app.post_main([&app] { reconcile_cancel(app); });
    return;
  }
  if (is_transcribe_shortcut(app, key)) {
    if (state == KeyState::pressed) {
      root_log()->info("transcribe shortcut pressed");
      recording_sessions::on_shortcut(app);
    }
    // Returns on release too; otherwise the release would fall through to dictation::on_release
    // without a matching press.
    return;
  }
  if (state == KeyState::pressed) {
    root_log()->debug("dictation shortcut pressed");
    dictation::on_press(app);
  } else {
    root_log()->debug("dictation shortcut released");
    dictation::on_release(app);
  }
}

void set_cancel_enabled(App& app, bool on) {
  auto* state = app.try_state<CancelState>();
  if (!state) return;
  // Stored before the task is posted, so that the task sees this request or a later one. The task
  // holds `app` by reference, so the App must outlive it.
  state->wanted = on;
  app.post_main([&app] { reconcile_cancel(app); });
}

mivona::Status set_launch_at_login(App& app, bool on) {
  auto a = app.facility<platform::autostart::Autostart>();
  if (!a) return mivona::Error("the login item isn't available");
  return on ? a->enable() : a->disable();
}

}  // namespace shortcuts
