// Notes on the user's account at the web service: reading them (the styles with the user's
// defaults, the list page by page with a search, one note whole), and sending a recording to
// become a note, with the progress of every send and the record of the note that a recording
// keeps in its metadata.
//
//   auto page = notes::list(app, 2, "standup");         // GET {api}/notes?page=2&limit=50&search=standup
//   notes::send(app, "1733900000000", transcript, "summary", "en");   // returns at once
//   ... event "note-sending" {"id", "sending": {"stage": "preparing" | ... }} ...
//
// A send: the recording's audio is exported while the clean-up helper writes a title; the note
// is created, the audio uploaded to the link the service gives (https only, or http on this
// computer), processing started, the note's record stored in the recording, and the note
// polled every 3 s on the program's clock. A note not finished after 20 minutes is reported as
// such ("unfinished"), never as sent.
//
// The session token is read from the keyring for every operation and goes only into the
// Authorization header: never into an error, a log line or an event.
//
// Threads: reads block the calling thread (the task runtime); `send` any (the command's main
// thread), its task on the task runtime with the export and title on the blocking pool;
// `sends` and `update` any.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace notes {

using mivona::Json;
using mivona::Result;

// The service's public web site, where a note's page lives: "{kWebUrl}/app/notes/{id}".
inline constexpr std::string_view kWebUrl = "https://mivona.io";

inline constexpr std::string_view kSignInFirst = "Sign in to Mivona first";

// The note made from a recording: all four keys written, all four required on read.
struct SentNote {
  std::string id;   // the service's note id
  std::string url;  // the note's web page
  std::string style;
  uint64_t sent_at = 0;  // ms since the Unix epoch
};

mivona::Json to_json(const SentNote& n);
mivona::Result<SentNote> read_sent_note(const mivona::Json& j);

// ---------------------------------------------------------------------------------------------
// Reading the account's notes

// One note style the service offers: {"id", "name", "description"}.
struct Style {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

// {"styles", "defaultStyle", "defaultLanguage"}.
struct NoteOptions {
  std::vector<Style> styles;
  std::string default_style = "note";     // lower-cased
  std::string default_language = "auto";  // as the service gives it
};

// One note of the account, keys in this order: {"id", "title", "status", "style",
// "createdAt", "content", "transcript", "audio", "source", "url"}; absent ones as null.
struct AccountNote {
  std::string id;
  std::string title;
  std::string status = "done";
  std::optional<std::string> style;
  std::string created_at;
  std::string content;  // Markdown
  std::optional<std::string> transcript;
  std::optional<std::string> audio;  // a link to the note's audio
  std::optional<std::string> source;
  std::string url;

  // From one note object of the service; none when it has no usable id ("id", else "_id",
  // a non-empty string). Members of an unexpected type count as absent.
  static std::optional<AccountNote> from_api(const Json& j);
};

// {"notes", "hasMore"}.
struct NotesPage {
  std::vector<AccountNote> notes;
  bool has_more = false;
};

Json to_json(const Style& s);
Json to_json(const NoteOptions& o);
Json to_json(const AccountNote& n);
Json to_json(const NotesPage& p);

// The styles and the user's defaults (GET /styles and GET /user at once; either failing
// fails the whole).
Result<NoteOptions> options(platform::App& app);
// One page of 50 notes (page 0 counts as 1), filtered by the search when it holds more than
// white space.
Result<NotesPage> list(platform::App& app, uint32_t page, std::string_view search);
// One note; the id is checked ("not a note id: …") before anything else, the session included.
Result<AccountNote> get(platform::App& app, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Sending a recording as a note

// The stage of one send; JSON {"stage": …} with "note" when done or unfinished, "error" when
// failed.
struct Sending {
  enum class Stage { preparing, uploading, processing, done, unfinished, failed };
  Stage stage = Stage::preparing;
  std::optional<SentNote> note;  // done, unfinished
  std::string error;             // failed
  bool in_progress() const;
};
Json to_json(const Sending& s);

// The text the page shows for a note the service hadn't finished when the send stopped
// waiting for it.
inline constexpr std::string_view kUnfinished =
    "Mivona hasn't finished the note yet. It will appear in your notes when it's ready.";

// Shared state, registered at start-up: every send's latest stage by recording id (only in
// memory), the clock the poll waits on, and the upload's limits.
struct Sends {
  explicit Sends(std::shared_ptr<mivona::Clock> clock = mivona::Clock::system()) : clock(std::move(clock)) {}

  std::shared_ptr<mivona::Clock> clock;
  std::mutex mutex;
  std::map<std::string, Sending> entries;
  // The service is asked every poll_every until it reports the note done, for at most
  // poll_for.
  std::chrono::milliseconds poll_every{3000};
  std::chrono::milliseconds poll_for{1'200'000};
  // An upload that moves less than 1 KiB/s for this long is given up; a whole upload may
  // last upload_base plus one second per upload_bytes_per_second bytes.
  std::chrono::seconds upload_stall_after{30};
  std::chrono::seconds upload_base{60};
  long upload_bytes_per_second = 16 * 1024;
};

// Starts sending the recording: fails at once without a session or while a send of it is in
// progress; otherwise records "preparing", emits it and returns, the rest on the task runtime.
mivona::Status send(platform::App& app, const std::string& id, std::string_view transcript, std::string_view style,
                    const std::string& language);
// Every send's latest stage.
std::map<std::string, Sending> sends(platform::App& app);
// Replaces the recording's stage and emits "note-sending" {"id", "sending"}.
void update(platform::App& app, const std::string& id, const Sending& sending);
// The body of the send task: export and title, create, upload, process, store, poll. An
// unfinished note is a success with `finished` false.
struct Outcome {
  SentNote note;
  bool finished = true;
};
Result<Outcome> run(platform::App& app, const std::string& id, const std::optional<std::string>& transcript,
                    const std::string& style, const std::string& language);

// get_note_options, get_account_notes, get_account_note, send_to_mivona, get_note_sends.
void register_commands(commands::Table& table);

namespace imp {

// The list's query: "page=N&limit=50[&search=…]", form-encoded (spaces as "+"), the search
// trimmed and cut to its first 100 characters.
std::string list_query(uint32_t page, std::string_view search);
// 24 hexadecimal digits.
bool valid_note_id(std::string_view id);
// The text with every byte but A-Z a-z 0-9 - . _ ~ percent-encoded, for one path segment.
std::string path_segment(std::string_view text);
// The client the audio goes up with: no user agent, the stall limit and a total limit that
// grows with the file's size.
struct UploadLimits {
  long stall_bytes_per_second = 0;
  std::chrono::seconds stall_after{0};
  std::chrono::milliseconds total{0};
};
UploadLimits upload_limits(const Sends& sends, size_t bytes);

}  // namespace imp

}  // namespace notes
