/*
 * Keeps the user's settings as one JSON record in a key-value store and converts it to and from
 * `Settings`. Reading starts from the defaults and lays the stored keys over them, but a known key
 * with a bad value fails the whole record, and `load` then answers plain defaults. Changes to a
 * stored record belong in `update`, which loads, changes and writes under one lock. At start-up
 * `first_run` stores a first record where there is none, migrates an older one and fills in a
 * missing transcribe shortcut.
 */
#include "core/settings.hpp"

#include <array>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/shortcuts.hpp"
#include "platform/store/store.hpp"

namespace settings {

namespace jr = mivona::json_read;
using mivona::Error;

// Held from the load to the write, not for the write alone: two changes that both began from the
// same record would otherwise end with the later one undoing the earlier. It isn't recursive, so
// nothing that runs under it may call `save`, `update` or `migrate`.
std::mutex WRITING;

namespace {

constexpr std::string_view kFile = "settings.json";
constexpr std::string_view kKey = "settings";

// One table per enumeration: the JSON texts in declared order.
template <class E, size_t N>
struct Names {
  // Indexed by the enumerator's numeric value, so the texts must follow the order of the
  // enumeration, whose values must run from 0 without gaps. Records hold the text, never the
  // number, which lets both be reordered together without touching stored settings.
  std::array<std::string_view, N> texts;
  std::string_view of(E v) const { return texts[static_cast<size_t>(v)]; }
  Result<E> read(const Json& j) const {
    auto s = jr::string(j);
    if (!s) return std::move(s).error();
    // The match is exact, upper and lower case included: "inplace" is not "inPlace".
    for (size_t i = 0; i < N; ++i) {
      if (texts[i] == *s) return static_cast<E>(i);
    }
    return jr::unknown_variant(*s, texts);
  }
};

// The count in each type must equal the number of enumerators. A text left out still compiles and
// leaves an empty one in the last place.
constexpr Names<Insertion, 3> kInsertion{{"inPlace", "typing", "floating"}};
constexpr Names<Appearance, 3> kAppearance{{"auto", "light", "dark"}};
constexpr Names<MeetingDetection, 3> kMeeting{{"ask", "auto", "off"}};
constexpr Names<CleanupMode, 2> kCleanup{{"auto", "off"}};
constexpr Names<UpdateChannel, 2> kChannel{{"stable", "beta"}};
constexpr Names<ListStyle, 2> kListStyle{{"bullet", "numbered"}};


mivona::Result<std::shared_ptr<platform::store::KeyValueStore>> open_store(platform::App& app) {
  return platform::store::stores(app).open(kFile);
}

Result<std::vector<VoiceCommand>> read_voice_commands(const Json& j) {
  return jr::sequence<VoiceCommand>(j, read_voice_command);
}

Result<std::map<std::string, bool>> read_refine(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "a map");
  std::map<std::string, bool> out;
  for (const auto& [k, v] : j.items()) {
    auto b = jr::boolean(v);
    if (!b) return std::move(b).error();
    out[k] = *b;
  }
  return out;
}

}  // namespace

std::string_view name(Insertion v) { return kInsertion.of(v); }
std::string_view name(Appearance v) { return kAppearance.of(v); }
std::string_view name(MeetingDetection v) { return kMeeting.of(v); }
std::string_view name(CleanupMode v) { return kCleanup.of(v); }
std::string_view name(UpdateChannel v) { return kChannel.of(v); }
std::string_view name(ListStyle v) { return kListStyle.of(v); }

std::string_view label(MeetingDetection v) {
  switch (v) {
    case MeetingDetection::Ask: return "Ask";
    case MeetingDetection::Auto: return "Auto";
    case MeetingDetection::Off: return "Off";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so that the
  // compiler can point out an enumerator without a label.
  return "Ask";
}

std::string_view label(UpdateChannel v) { return v == UpdateChannel::Beta ? "Beta" : "Stable"; }

Result<Insertion> read_insertion(const Json& j) { return kInsertion.read(j); }
Result<Appearance> read_appearance(const Json& j) { return kAppearance.read(j); }
Result<MeetingDetection> read_meeting_detection(const Json& j) { return kMeeting.read(j); }
Result<CleanupMode> read_cleanup_mode(const Json& j) { return kCleanup.read(j); }
Result<UpdateChannel> read_update_channel(const Json& j) { return kChannel.read(j); }
Result<ListStyle> read_list_style(const Json& j) { return kListStyle.read(j); }

void to_json(Json& j, Insertion v) { j = name(v); }
void to_json(Json& j, Appearance v) { j = name(v); }
void to_json(Json& j, MeetingDetection v) { j = name(v); }
void to_json(Json& j, CleanupMode v) { j = name(v); }
void to_json(Json& j, UpdateChannel v) { j = name(v); }
void to_json(Json& j, ListStyle v) { j = name(v); }

// ---- Voice commands ----

void to_json(Json& j, const VoiceCommand& c) {
  j = Json::object();
  if (c.id) j["id"] = *c.id;
  j["say"] = c.say;
  j["enabled"] = c.enabled;
  // The action has no object of its own: "does" and its one parameter, if any, sit beside "say"
  // and "enabled", as in {"say": "next", "enabled": true, "does": "listItem", "style": "bullet"}.
  // The last branch takes every type not named before it, so a new kind of action needs its own
  // branch here, or it is written as "submit".
  std::visit(
      [&j](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Insert>) {
          j["does"] = "insert";
          j["text"] = a.text;
        } else if constexpr (std::is_same_v<A, ScratchThat>) {
          j["does"] = "scratchThat";
        } else if constexpr (std::is_same_v<A, ListItem>) {
          j["does"] = "listItem";
          j["style"] = name(a.style);
        } else {
          j["does"] = "submit";
        }
      },
      c.action);
}

Result<VoiceCommand> read_voice_command(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct VoiceCommand");
  VoiceCommand c;
  bool have_say = false;
  bool have_enabled = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "id") {
      READ_INTO(c.id, jr::optional_string(v));
    } else if (key == "say") {
      READ_INTO(c.say, jr::string(v));
      have_say = true;
    } else if (key == "enabled") {
      READ_INTO(c.enabled, jr::boolean(v));
      have_enabled = true;
    }
  }
  // The flags tell a key that is missing from one that is present with an empty or false value;
  // "enabled": false is a complete answer.
  if (!have_say) return jr::missing_field("say");
  if (!have_enabled) return jr::missing_field("enabled");

  // Read after the loop because it decides which other key matters: "text" is looked at only for
  // an insert and "style" only for a list item. Elsewhere they are ignored like unknown keys.
  auto does = jr::field(j, "does", jr::string);
  if (!does) return std::move(does).error();
  if (*does == "insert") {
    Insert a;
    READ_INTO(a.text, jr::field(j, "text", jr::string));
    c.action = std::move(a);
  } else if (*does == "scratchThat") {
    c.action = ScratchThat{};
  } else if (*does == "listItem") {
    ListItem a;
    READ_INTO(a.style, jr::field(j, "style", read_list_style));
    c.action = a;
  } else if (*does == "submit") {
    c.action = Submit{};
  } else {
    return jr::unknown_variant(*does, {"insert", "scratchThat", "listItem", "submit"});
  }
  return c;
}

Result<VoiceCommand> parse_voice_command(std::string_view text) {
  auto j = mivona::parse_json_strict(text);
  if (!j) return std::move(j).error();
  return read_voice_command(*j);
}

// ---- The record ----

void to_json(Json& j, const Settings& s) {
  // Every field is written, defaults included. A new field needs a line here and one in
  // `read_settings`; with only one of them its value is lost between a write and the next load.
  j = Json::object();
  j["shortcut"] = s.shortcut;
  j["transcribeShortcut"] = s.transcribe_shortcut;
  j["insertion"] = s.insertion;
  j["restoreClipboard"] = s.restore_clipboard;
  j["keepInputMethod"] = s.keep_input_method;
  j["sounds"] = s.sounds;
  j["dictationHint"] = s.dictation_hint;
  j["launchAtLogin"] = s.launch_at_login;
  // No list and an empty list are different states, written as null and []; `read_settings` turns
  // null back into no list.
  if (s.voice_commands) {
    Json list = Json::array();
    for (const auto& c : *s.voice_commands) list.push_back(c);
    j["voiceCommands"] = std::move(list);
  } else {
    j["voiceCommands"] = nullptr;
  }
  j["customWords"] = s.custom_words;
  j["cleanup"] = s.cleanup;
  j["cleanupContext"] = s.cleanup_context;
  Json refine = Json::object();
  for (const auto& [k, v] : s.refine) refine[k] = v;
  j["refine"] = std::move(refine);
  j["updateChannel"] = s.update_channel;
  j["meetingDetection"] = s.meeting_detection;
  j["appearance"] = s.appearance;
  j["shareUsage"] = s.share_usage;
  j["onboarded"] = s.onboarded;
  j["migrated"] = s.migrated;
}

Result<Settings> read_settings(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Settings");
  Settings s;
  // Unknown keys are skipped without an error, but they don't survive: the next write replaces the
  // record with the fields known here.
  for (const auto& [key, v] : j.items()) {
    if (key == "shortcut") {
      READ_INTO(s.shortcut, jr::string(v));
    } else if (key == "transcribeShortcut") {
      READ_INTO(s.transcribe_shortcut, jr::string(v));
    } else if (key == "insertion") {
      READ_INTO(s.insertion, read_insertion(v));
    } else if (key == "restoreClipboard") {
      READ_INTO(s.restore_clipboard, jr::boolean(v));
    } else if (key == "keepInputMethod") {
      READ_INTO(s.keep_input_method, jr::boolean(v));
    } else if (key == "sounds") {
      READ_INTO(s.sounds, jr::boolean(v));
    } else if (key == "dictationHint") {
      READ_INTO(s.dictation_hint, jr::boolean(v));
    } else if (key == "launchAtLogin") {
      READ_INTO(s.launch_at_login, jr::boolean(v));
    } else if (key == "voiceCommands") {
      if (v.is_null()) {
        s.voice_commands.reset();
      } else {
        READ_INTO(s.voice_commands, read_voice_commands(v));
      }
    } else if (key == "customWords") {
      READ_INTO(s.custom_words, jr::string(v));
    } else if (key == "cleanup") {
      READ_INTO(s.cleanup, read_cleanup_mode(v));
    } else if (key == "cleanupContext") {
      READ_INTO(s.cleanup_context, jr::boolean(v));
    } else if (key == "refine") {
      READ_INTO(s.refine, read_refine(v));
    } else if (key == "updateChannel") {
      READ_INTO(s.update_channel, read_update_channel(v));
    } else if (key == "meetingDetection") {
      READ_INTO(s.meeting_detection, read_meeting_detection(v));
    } else if (key == "appearance") {
      READ_INTO(s.appearance, read_appearance(v));
    } else if (key == "shareUsage") {
      READ_INTO(s.share_usage, jr::boolean(v));
    } else if (key == "onboarded") {
      READ_INTO(s.onboarded, jr::boolean(v));
    } else if (key == "migrated") {
      READ_INTO(s.migrated, jr::u32(v));
    }
  }
  return s;
}

void apply_migrations(Settings& s) {
  // Steps run in ascending order, once per record, because the number reached is stored with it. A
  // record at 0 starts with step 1; one at 1 has that step behind it, so a user who picks
  // `InPlace` again afterwards keeps it.
  for (uint32_t step = s.migrated + 1; step <= MIGRATIONS; ++step) {
    switch (step) {
      case 1:
        // The live input-method mode used to be the default; records from then go back
        // to pasting, the mode that works in every application.
        if (s.insertion == Insertion::InPlace) s.insertion = Insertion::Floating;
        break;
      default:
        break;
    }
  }
  // Only ever raised: a record that carries a higher number keeps it.
  if (s.migrated < MIGRATIONS) s.migrated = MIGRATIONS;
}

// ---- The store ----

Settings load(platform::App& app) {
  // Each failure below, from a store that doesn't open to a single bad key, gives the defaults
  // without a word in the log. A caller that must tell a new install from a broken record asks
  // `exist`.
  auto store = open_store(app);
  if (!store) return {};
  auto stored = (*store)->get(kKey);
  if (!stored || !*stored) return {};
  auto s = read_settings(**stored);
  if (!s) return {};
  return std::move(*s);
}

bool exist(platform::App& app) {
  auto store = open_store(app);
  // Asks for the key alone, so a record that is there but doesn't parse as settings still counts,
  // and `first_run` doesn't treat its owner as new.
  return store && (*store)->has(kKey);
}

Status write(platform::App& app, const Settings& s) {
  // Takes no lock itself: callers hold `WRITING`.
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  // A record the program cannot read still holds the user's choices and words: keep the
  // file as it is before anything replaces it.
  if (auto stored = (*store)->get(kKey)) {
    // Two things make a record unreadable: the store has a value but can't deliver it, or the
    // value isn't valid as `Settings`. With nothing stored under the key there is nothing to keep,
    // and this part is passed over.
    std::optional<Error> why;
    if (!*stored) {
      why = stored->error();
    } else if (auto r = read_settings(**stored); !r) {
      why = r.error();
    }
    if (why) {
      auto kept = (*store)->keep_copy("unreadable");
      // Without a copy the write is given up, so the old record stays in place and the new
      // settings are not stored.
      if (!kept) return std::move(kept).error().context("couldn't keep the unreadable settings");
      mivona::log::target("settings")->warn("the stored settings couldn't be read ({:#}); kept them as {}", *why,
                                            kept->string());
    }
  }
  return (*store)->set(kKey, Json(s));
}

Status save(platform::App& app, const Settings& s) {
  // The lock covers the write only. The settings given replace whatever was stored since the
  // caller loaded them, so a change to one field belongs in `update`.
  std::lock_guard lock(WRITING);
  return write(app, s);
}

Result<Settings> update(platform::App& app, const std::function<void(Settings&)>& change) {
  std::lock_guard lock(WRITING);
  // Loaded under the lock, so the change applies to the latest record. If that one can't be read,
  // the change lands on the defaults, and `write` keeps the old record aside first.
  Settings s = load(app);
  change(s);
  if (auto st = write(app, s); !st) return std::move(st).error();
  return s;
}

Status migrate(platform::App& app) {
  // A first look without the lock, which spares the usual start from waiting for a writer.
  if (load(app).migrated >= MIGRATIONS) return mivona::ok();
  std::lock_guard lock(WRITING);
  // Loaded again, since another thread may have migrated or changed the settings between the first
  // look and the lock.
  Settings s = load(app);
  if (s.migrated >= MIGRATIONS) return mivona::ok();
  uint32_t from = s.migrated;
  apply_migrations(s);
  mivona::log::target("settings")->info("settings migrated from {} to {}", from, MIGRATIONS);
  return write(app, s);
}

std::optional<std::filesystem::path> take_kept_unreadable(platform::App& app) {
  auto store = open_store(app);
  if (!store) return std::nullopt;
  return (*store)->take_kept();
}

// ---- Custom words ----

std::vector<std::string> custom_word_list(std::string_view custom_words) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes the size itself, for the piece after a final separator. "Ada, New York\n"
  // has 14 characters: the cuts at 3 and 13 give "Ada" and "New York", then position 14 gives an
  // empty piece, which is dropped, and 15 ends the loop. Spaces inside a piece stay.
  while (pos <= custom_words.size()) {
    size_t end = custom_words.find_first_of(",\n", pos);
    if (end == std::string_view::npos) end = custom_words.size();
    auto piece = mivona::text::trim(custom_words.substr(pos, end - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = end + 1;
  }
  return out;
}

std::string append_custom_words(std::string_view custom_words, const std::vector<std::string>& terms) {
  // The text is taken apart and joined anew, so line breaks between words come back as ", ".
  // Adding "ada" and "Linux" to "Ada\nRust" gives "Ada, Rust, Linux": the spelling already listed
  // wins.
  auto list = custom_word_list(custom_words);
  for (const auto& term : terms) {
    bool listed = false;
    for (const auto& have : list) {
      // Only ASCII letters are compared without case; words that differ in the case of an accented
      // letter count as two.
      if (mivona::text::eq_ignore_ascii_case(have, term)) {
        listed = true;
        break;
      }
    }
    // The term joins the list being searched, so one given twice is added once. It goes in as it
    // stands: a comma inside it would split it in two at the next reading.
    if (!listed) list.push_back(term);
  }
  std::string out;
  for (const auto& w : list) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

Settings first_run(platform::App& app) {
  auto root = mivona::log::target("");
  if (!exist(app)) {
    // Nothing is stored yet, so this gives the defaults, to which the free shortcut is added.
    Settings s = load(app);
    s.shortcut = shortcuts::first_free(app);
    root->info("new install; dictation shortcut {}", s.shortcut);
    (void)save(app, s);  // a failure runs this branch again at the next start
  }
  // A failed migration is only logged, and the start goes on with the record as it was.
  if (auto st = migrate(app); !st) root->warn("couldn't migrate the settings: {:#}", st.error());
  if (load(app).transcribe_shortcut.empty()) {
    (void)update(app, [&](Settings& s) {
      // Chosen from the record loaded inside `update`, so it is given the dictation shortcut as
      // stored by now. This runs with `WRITING` held: nothing called here may save settings.
      s.transcribe_shortcut = shortcuts::first_free_transcribe(app, s.shortcut);
      root->info("transcribe shortcut {}", s.transcribe_shortcut);
    });
  }
  // Read back from the store instead of carried through the steps above, since any of their writes
  // may have failed.
  return load(app);
}

}  // namespace settings
