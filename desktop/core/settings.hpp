// The settings record: every user choice of the main program, stored under the key
// "settings" of the store file "settings.json" in the application data directory.
//
// Nothing caches the record: every reader calls settings::load and gets a fresh copy, which
// never fails (anything unreadable gives the defaults). Writers change the record through
// settings::update, a read-modify-write under settings::WRITING, so two writers on
// different threads never lose each other's change. Lock order: vocabulary::LOCK, then
// settings::WRITING; nothing here takes the vocabulary lock.
//
// A stored record that cannot be read is never silently replaced: before the first write
// over it, the file is kept aside ("settings.json.unreadable-<ms>") and a warning names it,
// and the main window tells the user once where it went (take_kept_unreadable).
//
// Also here: the voice-command records of the `voiceCommands` list, and the operations the
// set-up step calls on first run (defaults, migration, transcribe shortcut).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"


namespace settings {

using mivona::Json;
using mivona::Result;
using mivona::Status;

// ---- Enumerations, written as JSON strings ("inPlace", "auto", ...) ----

enum class Insertion { InPlace, Typing, Floating };
enum class Appearance { Auto, Light, Dark };
enum class MeetingDetection { Ask, Auto, Off };
enum class CleanupMode { Auto, Off };
enum class UpdateChannel { Stable, Beta };
enum class ListStyle { Bullet, Numbered };

std::string_view name(Insertion v);
std::string_view name(Appearance v);
std::string_view name(MeetingDetection v);
std::string_view name(CleanupMode v);
std::string_view name(UpdateChannel v);
std::string_view name(ListStyle v);

// The forms written in log lines and debug events: "Ask", "Auto", "Off", "Stable", "Beta".
std::string_view label(MeetingDetection v);
std::string_view label(UpdateChannel v);

// Reading an enumeration from its JSON string; anything else fails with
// "unknown variant `{}`, expected one of ..." (or the type mismatch).
Result<Insertion> read_insertion(const Json& j);
Result<Appearance> read_appearance(const Json& j);
Result<MeetingDetection> read_meeting_detection(const Json& j);
Result<CleanupMode> read_cleanup_mode(const Json& j);
Result<UpdateChannel> read_update_channel(const Json& j);
Result<ListStyle> read_list_style(const Json& j);

void to_json(Json& j, Insertion v);
void to_json(Json& j, Appearance v);
void to_json(Json& j, MeetingDetection v);
void to_json(Json& j, CleanupMode v);
void to_json(Json& j, UpdateChannel v);
void to_json(Json& j, ListStyle v);

// ---- Voice commands ----

struct Insert {
  std::string text;
  bool operator==(const Insert&) const = default;
};
struct ScratchThat {
  bool operator==(const ScratchThat&) const = default;
};
struct ListItem {
  ListStyle style = ListStyle::Bullet;
  bool operator==(const ListItem&) const = default;
};
struct Submit {
  bool operator==(const Submit&) const = default;
};
// What a voice command does, tagged by the key "does": "insert", "scratchThat",
// "listItem", "submit".
using CommandAction = std::variant<Insert, ScratchThat, ListItem, Submit>;

// One voice command: one flat JSON object with the keys id (only when present), say,
// enabled, does, then text or style.
struct VoiceCommand {
  std::optional<std::string> id;  // the built-in command it stands for; absent for the user's own
  std::string say;
  bool enabled = false;
  CommandAction action;
  bool operator==(const VoiceCommand&) const = default;
};

void to_json(Json& j, const VoiceCommand& c);
Result<VoiceCommand> read_voice_command(const Json& j);
// Reads one command from JSON text: as above, and a key given twice fails with
// "duplicate field `{}`".
Result<VoiceCommand> parse_voice_command(std::string_view text);

// ---- The record ----

struct Settings {
  std::string shortcut = "Alt+Space";
  std::string transcribe_shortcut;
  Insertion insertion = Insertion::Floating;
  bool restore_clipboard = true;
  bool keep_input_method = true;
  bool sounds = true;
  bool dictation_hint = true;
  bool launch_at_login = true;
  std::optional<std::vector<VoiceCommand>> voice_commands;  // absent: the built-in commands
  std::string custom_words;
  CleanupMode cleanup = CleanupMode::Auto;
  bool cleanup_context = true;
  std::map<std::string, bool> refine;  // an absent layer counts as on
  UpdateChannel update_channel = UpdateChannel::Stable;
  MeetingDetection meeting_detection = MeetingDetection::Ask;
  Appearance appearance = Appearance::Auto;
  bool share_usage = true;
  bool onboarded = false;
  uint32_t migrated = 0;
  bool operator==(const Settings&) const = default;
};

// All nineteen keys in declared order; `voiceCommands` null when absent.
void to_json(Json& j, const Settings& s);
// Reads a record as stored or as a page sends it: missing keys take their defaults, unknown
// keys are ignored, any other deviation fails the whole read.
Result<Settings> read_settings(const Json& j);

// The number of migration steps; a record with `migrated` below it is upgraded at start-up.
inline constexpr uint32_t MIGRATIONS = 1;
// Applies the steps after `s.migrated` up to MIGRATIONS (and sets `migrated`).
void apply_migrations(Settings& s);

// ---- The store ----

// Held by every writer from its read to the end of its write. Guards no data of its own.
extern std::mutex WRITING;

// The stored record, or the defaults when anything fails. Never fails, logs nothing.
Settings load(platform::App& app);
// True when the store holds the key "settings", whatever its value.
bool exist(platform::App& app);
// Stores the record. The caller holds WRITING. On failure the stored record (in memory
// and on disk) is unchanged.
Status write(platform::App& app, const Settings& s);
// Takes WRITING and writes.
Status save(platform::App& app, const Settings& s);
// Read-modify-write under WRITING; returns the new record, or the write's error (then
// nothing changed).
Result<Settings> update(platform::App& app, const std::function<void(Settings&)>& change);
// Upgrades the stored record to MIGRATIONS; the write's error, if any.
Status migrate(platform::App& app);
// Where this run kept the stored settings it couldn't read (the record or the whole file),
// answered once: later calls answer nothing until another copy is kept.
std::optional<std::filesystem::path> take_kept_unreadable(platform::App& app);

// ---- Custom words ----

// The `customWords` text as a list: split at commas and line feeds, pieces trimmed of white
// space (text::is_whitespace), empty pieces dropped, order and duplicates kept. The one
// splitter: the engine's vocabulary (pipeline::start) and learning (vocabulary) both read it.
std::vector<std::string> custom_word_list(std::string_view custom_words);
// Appends each term that the list (including terms appended here) doesn't hold yet, compared
// without regard to the case of ASCII letters; the result is joined by ", ".
std::string append_custom_words(std::string_view custom_words, const std::vector<std::string>& terms);

// ---- First run (the settings steps of the set-up sequence) ----

struct ShortcutChoice {
  std::function<std::string()> first_free;                                   // shortcuts::first_free
  std::function<std::string(const std::string& dictation)> first_free_transcribe;  // shortcuts::first_free_transcribe
};

// Without a stored record: stores the defaults with the first free dictation shortcut.
// Then migrates (a failure is logged), and fills an empty transcribe shortcut. Returns the
// record as stored afterwards (settings::load).
Settings first_run(platform::App& app, const ShortcutChoice& choose);

}  // namespace settings
