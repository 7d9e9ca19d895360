/*
 * Lists and fetches the account's notes from the service and turns a recording into a new note.
 * Reads take the session's token from the keychain, go through the service client and build their
 * results leniently from the JSON reply. A send starts in `send`, which claims the recording's
 * entry in the shared Sends state and leaves the work to a task: `run` exports the audio, creates
 * the note, uploads, starts the processing and polls for its end. Each stage is kept in Sends,
 * under its mutex, and emitted as the event `note-sending`, so a page can follow the events or ask
 * for the whole map. The order inside `run` matters: the upload link comes from the created note,
 * and processing is asked for after the audio is up.
 */
#include "core/notes.hpp"

#include <future>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "core/account.hpp"
#include "core/analytics.hpp"
#include "core/cleanup.hpp"
#include "core/commands.hpp"
#include "core/http.hpp"
#include "core/recording_media.hpp"
#include "core/recordings.hpp"

namespace notes {

namespace jr = mivona::json_read;
using commands::Call;
using commands::ErrorForm;
using commands::Reply;
using mivona::Error;
using mivona::Status;

namespace {

auto logger() { return mivona::log::target("notes"); }

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The member when it is a string (an empty one too).
std::optional<std::string> string_at(const Json& j, const char* key) {
  // Checked first because the other JSON kinds have no members to find; replies are read through
  // here without checking their shape beforehand.
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member when it is a non-empty string.
std::optional<std::string> text_at(const Json& j, const char* key) {
  auto s = string_at(j, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Gives a reference into `j`, or to one shared null when `j` isn't an object or lacks the key.
// Lookups can therefore be chained without checks between them, but the result must not outlive
// `j`, so don't pass a temporary and keep the reference.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Puts the id in as it is; `run` escapes it first.
std::string note_url(std::string_view id) { return fmt::format("{}/app/notes/{}", kWebUrl, id); }

// A GET with the session's token through the service client.
Result<Json> authorised_get(const std::string& token, const std::string& url) {
  http::Request request{.method = "GET", .url = url};
  request.headers.push_back(account::bearer(token));
  return account::fetch(account::client(), request);
}

// Null when no Sends is registered; the callers here go on with defaults or without the record.
Sends* sends_of(platform::App& app) { return app.try_state<Sends>(); }

// The registered clock lets the waiting in `run` be driven from outside; without Sends it is the
// system's.
std::shared_ptr<mivona::Clock> clock_of(platform::App& app) {
  if (Sends* s = sends_of(app)) return s->clock;
  return mivona::Clock::system();
}

std::string_view stage_name(Sending::Stage stage) {
  switch (stage) {
    case Sending::Stage::preparing: return "preparing";
    case Sending::Stage::uploading: return "uploading";
    case Sending::Stage::processing: return "processing";
    case Sending::Stage::done: return "done";
    case Sending::Stage::unfinished: return "unfinished";
    case Sending::Stage::failed: return "failed";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn about a stage added without a name.
  return "failed";
}

Sending at(Sending::Stage stage) { return Sending{.stage = stage}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

mivona::Json to_json(const SentNote& n) {
  // The keys must stay those that read_sent_note looks up, or notes already stored can't be read
  // again.
  mivona::Json j = mivona::Json::object();
  j["id"] = n.id;
  j["url"] = n.url;
  j["style"] = n.style;
  j["sentAt"] = n.sent_at;
  return j;
}

// Strict where AccountNote::from_api is lenient: each field is read with a required type, because
// this reads back what to_json wrote and not a reply of the service.
mivona::Result<SentNote> read_sent_note(const mivona::Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct SentNote");
  SentNote n;
  READ_INTO(n.id, jr::field(j, "id", jr::string));
  READ_INTO(n.url, jr::field(j, "url", jr::string));
  READ_INTO(n.style, jr::field(j, "style", jr::string));
  READ_INTO(n.sent_at, jr::field(j, "sentAt", jr::u64));
  return n;
}

Json to_json(const Style& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = nullable(s.description);
  return j;
}

Json to_json(const NoteOptions& o) {
  Json j = Json::object();
  j["styles"] = Json::array();
  for (const auto& s : o.styles) j["styles"].push_back(to_json(s));
  j["defaultStyle"] = o.default_style;
  j["defaultLanguage"] = o.default_language;
  return j;
}

Json to_json(const AccountNote& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["status"] = n.status;
  j["style"] = nullable(n.style);
  j["createdAt"] = n.created_at;
  j["content"] = n.content;
  j["transcript"] = nullable(n.transcript);
  j["audio"] = nullable(n.audio);
  j["source"] = nullable(n.source);
  j["url"] = n.url;
  return j;
}

Json to_json(const NotesPage& p) {
  Json j = Json::object();
  j["notes"] = Json::array();
  for (const auto& n : p.notes) j["notes"].push_back(to_json(n));
  j["hasMore"] = p.has_more;
  return j;
}

// Only an id is required, from "id" or else "_id", and an empty one counts as missing; the rest
// falls back to a default or stays unset. For example {"_id": "a1", "status": ""} gives the id
// "a1", the status "done" and an empty title.
std::optional<AccountNote> AccountNote::from_api(const Json& j) {
  AccountNote n;
  if (auto id = text_at(j, "id")) n.id = *id;
  else if (auto alt = text_at(j, "_id")) n.id = *alt;
  else return std::nullopt;
  n.url = note_url(n.id);
  n.title = string_at(j, "title").value_or("");
  n.status = text_at(j, "status").value_or("done");
  // The style under "options" wins. An empty string there still counts as present, so the
  // top-level one is looked at only when the first is missing or not a string.
  n.style = string_at(member(j, "options"), "style");
  if (!n.style) n.style = string_at(j, "style");
  n.created_at = text_at(j, "createdAt").value_or("");
  n.content = text_at(j, "content").value_or("");
  n.transcript = text_at(j, "transcript");
  n.audio = text_at(j, "audio");
  n.source = string_at(member(j, "meta"), "source");
  return n;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace imp {

// Builds the query for one page of 50 notes; page 0 is taken as page 1. Page 0 with the search "
// café au " gives "page=1&limit=50&search=caf%C3%A9+au", and a blank search adds no parameter at
// all.
std::string list_query(uint32_t page, std::string_view search) {
  auto form = [](std::string_view text) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and a byte such as 0xC3 has to
    // print as two hexadecimal digits.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += char(c);
      else if (c == ' ') out += '+';
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::string query = fmt::format("page={}&limit=50", page == 0 ? 1u : page);
  std::string_view trimmed = mivona::text::trim(search);
  if (!trimmed.empty()) {
    // Cut after decoding, so that the limit counts characters and can't split one that takes
    // several bytes. Escaping comes last, or the cut could fall inside a "%C3".
    std::u32string chars = mivona::text::decode(trimmed);
    if (chars.size() > 100) chars.resize(100);
    query += "&search=" + form(mivona::text::encode(chars));
  }
  return query;
}

// Exactly 24 hexadecimal digits in either case. `get` relies on this to put the id into the
// address unescaped: no slash, dot or question mark can pass.
bool valid_note_id(std::string_view id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Escapes an id that the service sent, which isn't held to valid_note_id. Unlike in list_query a
// space becomes "%20", since "+" means a space only in form data: "a/b c" gives "a%2Fb%20c".
std::string path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  // "." and ".." would move the path rather than name a segment.
  if (out == "." || out == "..") {
    // One escape for each dot, so ".." becomes "%2E%2E". Only a segment made of nothing but one or
    // two dots is changed; "a..b" keeps its dots.
    std::string dots;
    for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// The total time allowed grows with the size: the base plus the time the bytes take at the assumed
// slowest rate. With 10,000,000 bytes at 100,000 bytes per second, 100,000 ms are added to the
// base. The stall limit doesn't depend on the size.
UploadLimits upload_limits(const Sends& sends, size_t bytes) {
  UploadLimits l;
  l.stall_bytes_per_second = 1024;
  l.stall_after = sends.upload_stall_after;
  // At least 1, so that a zero or negative setting can't divide by zero or give a negative time.
  const long per_second = std::max(1L, sends.upload_bytes_per_second);
  // Widened to 64 bits before the multiplication by 1000, and multiplied before dividing so that
  // parts of a second count: 1,500 bytes at 1,000 per second give 1,500 ms.
  l.total = std::chrono::duration_cast<std::chrono::milliseconds>(sends.upload_base) +
            std::chrono::milliseconds(static_cast<int64_t>(bytes) * 1000 / per_second);
  return l;
}

}  // namespace imp

Result<NoteOptions> options(platform::App& app) {
  auto token = account::keychain::get(app);
  if (!token) return Error(std::string(kSignInFirst));
  const std::string api = account::api_url();
  // The user's defaults are asked for at the same time as the styles.
  auto user_reply = std::make_shared<std::promise<Result<Json>>>();
  // The promise is shared with the task because this function may return first, when the styles
  // fail; the task can then still set its value. The future of a promise doesn't block when it is
  // destroyed, so that early return doesn't wait for the user's reply.
  auto user_future = user_reply->get_future();
  app.runtime().spawn_blocking(
      [user_reply, token = *token, url = api + "/user"] { user_reply->set_value(authorised_get(token, url)); });
  auto styles = authorised_get(*token, api + "/styles");
  if (!styles) return std::move(styles).error();
  auto user = user_future.get();
  if (!user) return std::move(user).error();

  NoteOptions o;
  if (const Json& list = member(*styles, "styles"); list.is_array()) {
    for (const Json& item : list) {
      auto id = string_at(item, "id");
      auto name = string_at(item, "name");
      // A style without an id or a name can't be offered, so it is passed over and the others are
      // kept.
      if (!id || !name) continue;
      // The short description is preferred, and the long one is used only when the short one is
      // missing or not a string.
      Style s{*id, *name, string_at(item, "desc_short")};
      if (!s.description) s.description = string_at(item, "description");
      o.styles.push_back(std::move(s));
    }
  }
  const Json& data = member(*user, "data");
  // Lowercased as `send` does with the chosen style, so that both use the same spelling. The
  // language is passed on unchanged.
  o.default_style = mivona::text::to_lower(string_at(data, "default_style").value_or("note"));
  o.default_language = string_at(data, "default_language").value_or("auto");
  return o;
}

// Entries without an id are left out, so a page can hold fewer notes than the service sent.
// Whether more follow is taken from the reply's pagination, not from the number of notes.
Result<NotesPage> list(platform::App& app, uint32_t page, std::string_view search) {
  auto token = account::keychain::get(app);
  if (!token) return Error(std::string(kSignInFirst));
  auto reply = authorised_get(*token, account::api_url() + "/notes?" + imp::list_query(page, search));
  if (!reply) return std::move(reply).error();
  NotesPage p;
  if (const Json& notes = member(*reply, "notes"); notes.is_array()) {
    for (const Json& item : notes)
      if (auto n = AccountNote::from_api(item)) p.notes.push_back(std::move(*n));
  }
  const Json& has_next = member(member(*reply, "pagination"), "has_next");
  // Anything but a JSON true, a missing "pagination" included, means that there is no further
  // page.
  p.has_more = has_next.is_boolean() && has_next.get<bool>();
  return p;
}

Result<AccountNote> get(platform::App& app, std::string_view id) {
  // Checked before the keychain and the network are touched, because the id goes straight into the
  // address below.
  if (!imp::valid_note_id(id)) return mivona::err("not a note id: {}", id);
  auto token = account::keychain::get(app);
  if (!token) return Error(std::string(kSignInFirst));
  auto reply = authorised_get(*token, account::api_url() + "/notes/" + std::string(id));
  if (!reply) return std::move(reply).error();
  auto note = AccountNote::from_api(member(*reply, "note"));
  if (!note) return Error("Mivona sent back a note it couldn't read");
  return std::move(*note);
}

// ---------------------------------------------------------------------------------------------
// Sending

bool Sending::in_progress() const {
  // While this holds, `send` refuses the same recording; the other stages let it be sent again.
  return stage == Stage::preparing || stage == Stage::uploading || stage == Stage::processing;
}

// Writes only what belongs to the stage: the note for done and unfinished, an error for unfinished
// and failed. An unfinished send gets the fixed text kUnfinished, and its own `error` isn't read.
Json to_json(const Sending& s) {
  Json j = Json::object();
  j["stage"] = stage_name(s.stage);
  if ((s.stage == Sending::Stage::done || s.stage == Sending::Stage::unfinished) && s.note) j["note"] = to_json(*s.note);
  if (s.stage == Sending::Stage::unfinished) j["error"] = std::string(kUnfinished);
  if (s.stage == Sending::Stage::failed) j["error"] = s.error;
  return j;
}

std::map<std::string, Sending> sends(platform::App& app) {
  Sends* s = sends_of(app);
  if (!s) return {};
  // The map is copied under the lock, so the caller can go through it while sends keep changing
  // the original.
  std::lock_guard l(s->mutex);
  return s->entries;
}

// Replaces the recording's whole entry, so a note or an error of an earlier stage doesn't linger.
// The lock ends with the inner block, before the event goes out; the event is emitted even when no
// Sends is registered.
void update(platform::App& app, const std::string& id, const Sending& sending) {
  if (Sends* s = sends_of(app)) {
    std::lock_guard l(s->mutex);
    s->entries[id] = sending;
  }
  Json payload = Json::object();
  payload["id"] = id;
  payload["sending"] = to_json(sending);
  app.emit_all("note-sending", payload);
}

namespace {

// The audio goes up as it is to the link the service gave: https only (http only on this
// computer), no user agent and no token, with limits that end a stalled upload.
Status upload(platform::App& app, const std::string& url, std::string bytes) {
  if (auto allowed = http::check_address(url); !allowed)
    return Error(allowed.error().full()).context("couldn't upload the audio");
  // Only its default limits are used, when no Sends is registered.
  Sends fallback;
  const Sends* s = sends_of(app);
  const imp::UploadLimits limits = imp::upload_limits(s ? *s : fallback, bytes.size());
  // A client of its own instead of account::client(), because the link is a separate address that
  // must get neither the token nor the service client's settings.
  http::Client client;
  client.total_timeout = limits.total;
  client.stall_bytes_per_second = limits.stall_bytes_per_second;
  client.stall_after = limits.stall_after;
  http::Request request{.method = "PUT", .url = url};
  request.headers.push_back({"Content-Type", "audio/mp4"});
  // Moved, not copied, as the audio can be large; the limits above have already taken its size.
  request.body = std::move(bytes);
  auto reply = http::send(client, request);
  if (!reply) {
    // A time-out is given one wording for both limits, the stall and the total; other failures
    // keep the transport's own text.
    const http::Failure* f = reply.error().detail<http::Failure>();
    if (f && f->kind == http::Failure::Kind::timed_out)
      return Error("the upload stalled or took too long").context("couldn't upload the audio");
    return Error(reply.error().full()).context("couldn't upload the audio");
  }
  // Any status outside 200 to 299 fails the send; a 403, for instance, reads "couldn't upload the
  // audio (403 Forbidden)".
  if (reply->status < 200 || reply->status > 299) {
    std::string_view reason = http::reason_phrase(reply->status);
    return mivona::err("couldn't upload the audio ({} {})", reply->status,
                       reason.empty() ? std::string_view("<unknown status code>") : reason);
  }
  return mivona::ok();
}

}  // namespace

// Blocks for the whole send, so it is called from a task. An error means that a step failed or the
// service reported one; an Outcome with `finished` false means that the note exists but wasn't
// done when the polling stopped.
Result<Outcome> run(platform::App& app, const std::string& id, const std::optional<std::string>& transcript,
                    const std::string& style, const std::string& language) {
  auto token = account::keychain::get(app);
  if (!token) return Error(std::string(kSignInFirst));
  Sends* state = sends_of(app);
  // Without Sends it polls every 3 seconds for at most 20 minutes (1,200,000 ms).
  const auto poll_every = state ? state->poll_every : std::chrono::milliseconds(3000);
  const auto poll_for = state ? state->poll_for : std::chrono::milliseconds(1'200'000);
  auto clock = clock_of(app);

  // The title is written while the audio is mixed.
  auto title_promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto title_future = title_promise->get_future();
  // Without a transcript there is no title. A title that can't be saved is only logged, and still
  // goes to the service. The promise is set last, so the saving is over when `run` takes the
  // title.
  app.runtime().spawn_blocking([&app, title_promise, id, transcript] {
    std::optional<std::string> title;
    if (transcript) title = cleanup::title(app, *transcript);
    if (title) {
      if (auto saved = recordings::set_title(app, id, *title); !saved)
        logger()->warn("notes: couldn't save {}'s title: {}", id, saved.error().full());
    }
    title_promise->set_value(std::move(title));
  });
  // Can capture `id` by reference, unlike the task above, because run_blocking hands back the
  // result before this function goes on.
  auto exported = app.runtime().run_blocking([&app, &id] { return recording_media::export_audio(app, id); });
  // Waited for before the export's result is looked at, so the title's task has finished its work
  // even when the export failed.
  std::optional<std::string> title = title_future.get();
  if (!exported) return std::move(exported).error();
  // Read into memory before the export is released; the result is checked only after that, so a
  // failed read doesn't keep the file either.
  auto bytes = mivona::files::read_all((*exported)->file());
  (*exported).reset();  // the file and its private folder go now
  if (!bytes) return std::move(bytes).error().context("couldn't read the exported audio");

  update(app, id, at(Sending::Stage::uploading));

  const std::string api = account::api_url();
  Json body = Json::object();
  body["meta"] = Json{{"source", "desktop"}};
  Json options = Json::object();
  options["language_input"] = language;
  options["language_output"] = language;
  options["style"] = style;
  body["options"] = options;
  // A missing title or transcript is sent as null, not left out.
  body["title"] = nullable(title);
  body["transcript"] = nullable(transcript);
  http::Request create{.method = "POST", .url = api + "/notes"};
  create.headers.push_back(account::bearer(*token));
  http::set_json_body(create, body);
  auto created = account::fetch(account::client(), create);
  if (!created) return std::move(created).error();
  // Both the id and the upload link must be in the reply; without either there is nothing to
  // upload to or to process.
  auto note_id = string_at(*created, "id");
  if (!note_id) return Error("Mivona didn't create the note");
  auto upload_url = string_at(*created, "uploadURL");
  if (!upload_url) return Error("Mivona didn't send an upload link");

  if (auto sent = upload(app, *upload_url, std::move(*bytes)); !sent) return std::move(sent).error();

  const std::string note_path = api + "/notes/" + imp::path_segment(*note_id);
  // Starts the processing; only success or failure matters here, the reply's content isn't used.
  // It has to follow the upload, as the service works on the audio just sent.
  if (auto started = authorised_get(*token, api + "/notes/process/" + imp::path_segment(*note_id)); !started)
    return std::move(started).error();

  // Keeps the id as the service gave it, while the address gets the escaped form. The time is the
  // wall clock's, since it is stored and shown later.
  SentNote note{*note_id, note_url(imp::path_segment(*note_id)), style, clock->wall_ms()};
  // Stored before the polling, so the recording keeps its link to the note even when the wait ends
  // early. A failure in an earlier step leaves the recording without this note.
  if (auto stored = recordings::set_note(app, id, note); !stored) return std::move(stored).error();

  update(app, id, at(Sending::Stage::processing));
  const auto began = clock->now();
  // The limit is tested before each pause, so the first check comes one interval after the start.
  // With the defaults and instant replies, checks fall at 3 s, 6 s and so on up to 1,200 s, 400 in
  // all; slow replies make them fewer, and the last can end past the limit.
  for (;;) {
    // The program's end stops the polling as the time limit does: the note is the service's,
    // and the recording already knows it.
    if (clock->now() - began >= poll_for || !clock->sleep_for(poll_every)) return Outcome{note, false};
    auto reply = authorised_get(*token, note_path);
    // A failed check doesn't fail the send, as the note may still be in the making. The next round
    // pauses and tests the limit again, so repeated failures neither spin nor go on for ever.
    if (!reply) {
      logger()->info("notes: couldn't check {}: {}", *note_id, reply.error().full());
      continue;
    }
    const Json& polled = member(*reply, "note");
    auto status = string_at(polled, "status");
    // A missing status compares unequal to both words, so it keeps the polling going like any
    // other status.
    if (status == "done") return Outcome{note, true};
    if (status == "error")
      return Error(string_at(member(polled, "meta"), "error").value_or("Mivona couldn't make the note"));
  }
}

// Checks and claims the recording, then returns; success means only that the send has begun. Its
// later end, good or bad, is reported through `update`.
Status send(platform::App& app, const std::string& id, std::string_view transcript, std::string_view style,
            const std::string& language) {
  if (!account::keychain::get(app)) return Error(std::string(kSignInFirst));
  if (!recordings::valid_id(id)) return mivona::err("not a recording id: \"{}\"", id);
  if (Sends* s = sends_of(app)) {
    // Looking and claiming happen under one lock, so two calls for the same recording can't both
    // get past the check.
    std::lock_guard l(s->mutex);
    if (auto it = s->entries.find(id); it != s->entries.end() && it->second.in_progress())
      return Error("it's already being sent");
    s->entries[id] = at(Sending::Stage::preparing);
  }
  // Emitted here and not through `update`, because the entry had to be written under the lock
  // above.
  Json payload = Json::object();
  payload["id"] = id;
  payload["sending"] = to_json(at(Sending::Stage::preparing));
  app.emit_all("note-sending", payload);

  std::string_view trimmed = mivona::text::trim(transcript);
  // A blank transcript becomes none, which also means that no title is written for it.
  std::optional<std::string> text = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  std::string lowered = mivona::text::to_lower(style);
  // The task outlives this call, so the text and the style are its own strings and not views of
  // the caller's. The app is held by reference and must outlive the task.
  app.runtime().spawn([&app, id, text, lowered, language] {
    auto outcome = run(app, id, text, lowered, language);
    if (outcome && outcome->finished) {
      analytics::send("recording sent", Json{{"style", lowered}, {"with_transcript", text.has_value()}});
      update(app, id, Sending{.stage = Sending::Stage::done, .note = outcome->note});
      return;
    }
    Json properties = Json::object();
    // The status is null when the failure didn't come as an error of the service's API, and also
    // when the note merely wasn't finished in time.
    const account::ApiError* api = outcome ? nullptr : account::api_error(outcome.error());
    properties["status"] = api ? Json(api->status) : Json(nullptr);
    properties["style"] = lowered;
    analytics::send("recording send failed", properties);
    if (outcome) {
      // Not sent: the service hasn't finished it, and may never.
      logger()->warn("notes: couldn't send {}: {}", id, "the note wasn't finished in time");
      // Keeps the note, unlike a failure, so the page can still link to it.
      update(app, id, Sending{.stage = Sending::Stage::unfinished, .note = outcome->note});
      return;
    }
    logger()->warn("notes: couldn't send {}: {}", id, outcome.error().full());
    update(app, id, Sending{.stage = Sending::Stage::failed, .error = outcome.error().full()});
  });
  return mivona::ok();
}

// ---------------------------------------------------------------------------------------------
// Commands

void register_commands(commands::Table& table) {
  // The commands that wait for the service run async; the two about sends run sync, since one only
  // starts a task and the other copies a map.
  table.add({"get_note_options", {"main"}, commands::Runs::async, [](Call& call) {
               auto o = options(call.app());
               if (!o) return Reply::error(o.error(), ErrorForm::full);
               return Reply::json(to_json(*o));
             }});
  table.add({"get_account_notes", {"main"}, commands::Runs::async, [](Call& call) {
               COMMAND_ARG(uint32_t, page, call, "page");
               COMMAND_ARG(std::string, search, call, "search");
               auto p = list(call.app(), page, search);
               if (!p) return Reply::error(p.error(), ErrorForm::full);
               return Reply::json(to_json(*p));
             }});
  table.add({"get_account_note", {"main"}, commands::Runs::async, [](Call& call) {
               COMMAND_ARG(std::string, id, call, "id");
               auto n = get(call.app(), id);
               if (!n) return Reply::error(n.error(), ErrorForm::full);
               return Reply::json(to_json(*n));
             }});
  table.add({"send_to_mivona", {"main"}, commands::Runs::sync, [](Call& call) {
               COMMAND_ARG(std::string, id, call, "id");
               COMMAND_ARG(std::string, transcript, call, "transcript");
               COMMAND_ARG(std::string, style, call, "style");
               COMMAND_ARG(std::string, language, call, "language");
               if (auto r = send(call.app(), id, transcript, style, language); !r)
                 return Reply::error(r.error(), ErrorForm::full);
               return Reply::null();
             }});
  table.add({"get_note_sends", {"main"}, commands::Runs::sync, [](Call& call) {
               // Starts as an object, so that no sends gives {} and not null.
               Json j = Json::object();
               for (const auto& [id, s] : sends(call.app())) j[id] = to_json(s);
               return Reply::json(std::move(j));
             }});
}

}  // namespace notes
