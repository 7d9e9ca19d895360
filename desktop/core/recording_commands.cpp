/*
 * Registers the commands through which the pages list, start, stop, name, replay and import
 * recordings, and through which the engine page hands back what it heard. A typical handler reads
 * its arguments, checks the id, calls into the recording modules and turns the result into a JSON,
 * byte, null or error reply. The readers above the table turn untyped JSON into checked values
 * first, so that odd numbers are settled before they reach the store. Nothing is kept here between
 * calls: the state lives behind the app handle passed along. Times from the engine page go through
 * one rounding rule, which lets later voice labels meet the utterances stored earlier.
 */
#include "core/recording_commands.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "core/commands.hpp"
#include "core/meeting.hpp"
#include "core/recording_media.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "platform/launcher/launcher.hpp"

namespace recording_commands {

namespace fs = std::filesystem;
namespace jr = mivona::json_read;
using mivona::Json;
using mivona::Result;
using platform::App;
using recordings::DirError;
using recordings::Fingerprint;
using recordings::Kind;
using recordings::Utterance;
using recordings::kFingerprintModel;
using recordings::recording_dir;
using recordings::valid_id;

namespace {

auto logger() { return mivona::log::target("recordings"); }

using commands::Call;
using commands::Reply;
using commands::Runs;

// The recording id argument, checked: an id of another shape, or a name that isn't a real
// directory inside the recordings folder, is refused. `missing` answers for an id whose
// directory doesn't exist (a reader answers "nothing" for it).
struct IdArg {
  std::optional<fs::path> dir;  // none: no such recording
  // When set, the text the handler must answer with; it has to be looked at before `dir`, because
  // an empty `dir` alone doesn't tell a refused id from an absent recording.
  std::optional<std::string> refused;
};
// Folds the lookup into three outcomes: a directory, a refusal, or neither when the recording
// doesn't exist. Callers decide what "neither" means: the transcript reader answers an empty list,
// while opening the folder answers null.
IdArg checked_id(Call& c, const std::string& id) {
  auto d = recording_dir(c.app(), id);
  if (auto* e = std::get_if<DirError>(&d)) {
    if (e->missing) return {};
    return {std::nullopt, e->error.outer()};
  }
  return {std::get<fs::path>(std::move(d)), std::nullopt};
}

// The engine page's segment: times in possibly fractional ms, made whole.
struct Segment {
  double start_ms = 0, end_ms = 0;
  std::string text;
  // Stays empty when the key is absent or null, so voice 0 remains distinct from no voice at all.
  std::optional<uint32_t> voice;
  std::optional<std::vector<float>> fingerprint;
};

// The two times stay fractional here; recording_event makes them whole when it builds the
// utterance.
Result<Segment> read_segment(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Segment");
  Segment s;
  READ_INTO(s.start_ms, jr::field(j, "startMs", jr::f64));
  READ_INTO(s.end_ms, jr::field(j, "endMs", jr::f64));
  READ_INTO(s.text, jr::field(j, "text", jr::string));
  // An absent key and an explicit null count the same for the optional fields; a value that is
  // present still has to be of the right type.
  if (const Json* v = jr::find(j, "voice"); v && !v->is_null()) READ_INTO(s.voice, jr::u32(*v));
  if (const Json* f = jr::find(j, "fingerprint"); f && !f->is_null())
    READ_INTO(s.fingerprint, jr::sequence<float>(*f, jr::f32));
  return s;
}

// The engine page's labels: [start ms, label] pairs; a repeated start keeps its last label.

uint64_t whole_ms(double ms) {
  // Written as a negated comparison so that NaN lands here too, along with zero and negative
  // times: converting NaN or a negative whole number to an unsigned integer is undefined.
  if (!(ms > 0)) return 0;
  // As a double this literal is exactly 2^64, one more than the largest uint64_t, so the
  // comparison has to be >= : 2^64 itself would not fit the cast below.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  // Drops the fraction rather than rounding to the nearest: 1234.9 becomes 1234.
  return static_cast<uint64_t>(ms);
}

// Voice labels: [utterance start in ms (any number, made whole as utterances' starts are),
// voice]; of two labels with the same whole start the later one wins.
Result<std::map<uint64_t, uint32_t>> read_labels(const Json& j) {
  // One malformed pair refuses the whole list, so a caller never gets part of the labels.
  if (!j.is_array()) return jr::invalid_type(j, "a sequence");
  std::map<uint64_t, uint32_t> labels;
  for (const auto& pair : j) {
    // The length is checked before the pair is indexed below; a pair with extra elements is
    // refused too, not trimmed.
    if (!pair.is_array() || pair.size() != 2) return jr::invalid_type(pair, "a tuple of size 2");
    double start = 0;
    uint32_t label = 0;
    READ_INTO(start, jr::f64(pair[0]));
    READ_INTO(label, jr::u32(pair[1]));
    // Assignment, not insert, is what lets the later label win: [1000.2, 1] followed by [1000.9,
    // 2] leaves the single entry 1000 with voice 2.
    labels[whole_ms(start)] = label;
  }
  return labels;
}

// The most rows one window holds: a screenful many times over, and a bound on what one answer
// hands the page.
constexpr size_t kMaxWindowRows = 500;

// A stretch of the list: {"kind": a kind or null for all, "offset", "limit"}, the offset and
// the kind optional; a limit past the bound is cut to it.
Result<recordings::ListWindow> read_window(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct ListWindow");
  recordings::ListWindow w;
  if (const Json* k = jr::find(j, "kind"); k && !k->is_null()) READ_INTO(w.kind, recordings::read_kind(*k));
  // Both are read at 64 bits whatever the platform's size_t is, and narrowed only after the clamps
  // below. An offset that isn't given stays 0, the start of the list.
  uint64_t offset = 0, limit = 0;
  if (const Json* o = jr::find(j, "offset"); o && !o->is_null()) READ_INTO(offset, jr::u64(*o));
  READ_INTO(limit, jr::field(j, "limit", jr::u64));
  // Where size_t is narrower than 64 bits, a huge offset becomes the largest one instead of
  // wrapping round to a small one.
  w.offset = static_cast<size_t>(std::min<uint64_t>(offset, std::numeric_limits<size_t>::max()));
  // A request for 2000 rows gets at most 500, without an error, so a caller must go by the rows it
  // receives and not by the limit it sent. A limit of 0 stays 0.
  w.limit = static_cast<size_t>(std::min<uint64_t>(limit, kMaxWindowRows));
  return w;
}

}  // namespace

void register_commands(commands::Table& table) {
  // Off the main thread: a store's first listing reads every record. With a `window` the
  // answer is that stretch of the list ({"rows", "total", "stored", "during"}); without one,
  // every recording.
  table.add({"get_recordings", {"main"}, Runs::async, [](Call& c) {
               // Read here only to learn whether a window was given; its contents are read and
               // checked by read_window just below.
               COMMAND_ARG(std::optional<Json>, asked, c, "window");
               if (asked) {
                 auto window = c.record<recordings::ListWindow>("window", read_window);
                 if (!window) return Reply::error(window.error().outer());
                 recordings::ListPage page = recordings::list_window(c.app(), *window);
                 logger()->debug("listed {} of {} recordings from {}", page.rows.size(), page.total, window->offset);
                 return Reply::json(recordings::to_json(page));
               }
               Json out = Json::array();
               for (const auto& r : recordings::list(c.app())) out.push_back(recordings::to_json(r));
               logger()->debug("listed {} recordings", out.size());
               return Reply::json(std::move(out));
             }});

  table.add({"get_recording_status", {"main"}, Runs::sync, [](Call& c) {
               auto status = recording_sessions::status(c.app());
               logger()->debug("recording status asked: {} running, {} transcribed again", status.active.size(),
                               status.transcribing.size());
               return Reply::json(recordings::to_json(status));
             }});

  table.add({"get_recording_transcript", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               Json out = Json::array();
               // A recording that doesn't exist gives an empty list, not an error.
               if (checked.dir)
                 for (const auto& u : recordings::shown_transcript(c.app(), id)) out.push_back(recordings::to_json(u));
               logger()->debug("transcript of {} read: {} utterances", id, out.size());
               return Reply::json(std::move(out));
             }});

  table.add({"open_recording_folder", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               // Asked first, so that trouble with the recordings folder as a whole is reported as
               // such, before the id is looked at.
               if (auto root = recordings::recordings_dir(c.app()); !root) return Reply::error(root.error().outer());
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               if (!checked.dir) return Reply::null();  // gone: there is no folder to show
               // This facility can be absent, so it is tested before use.
               auto launcher = c.app().facility<platform::launcher::Launcher>();
               if (!launcher) return Reply::error("folders can't be opened on this desktop");
               // The system's own words go to the log; the page says it plainly and names the
               // folder, so the user can find the audio without a file manager.
               if (auto opened = launcher->open_path(*checked.dir); !opened) {
                 logger()->warn("couldn't show the folder of recording {}: {}", id, opened.error().full());
                 return Reply::error(fmt::format("No file manager could show the folder. The audio is in {}",
                                                 checked.dir->string()));
               }
               return Reply::null();
             }});

  table.add({"recording_event", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, speaker, c, "speaker");
               auto segment = c.record<Segment>("segment", read_segment);
               if (!segment) return Reply::error(segment.error().outer());
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               Utterance u;
               u.start_ms = whole_ms(segment->start_ms);
               u.end_ms = whole_ms(segment->end_ms);
               // Built from the whole start, so start_ms must be set before this line; the
               // fractional time would not match the key that read_labels makes for the same
               // moment.
               u.id = Utterance::make_id(speaker, u.start_ms);
               u.speaker = speaker;
               u.text = segment->text;
               // The page sends bare numbers; the model's name is attached here so that the stored
               // fingerprint says which model it belongs to.
               if (segment->fingerprint) u.fingerprint = Fingerprint{std::string(kFingerprintModel), *segment->fingerprint};
               // The voice travels beside the utterance, not inside it, and may be empty.
               recordings::on_utterance(c.app(), id, u, segment->voice);
               return Reply::null();
             }});

  table.add({"recording_voices", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, speaker, c, "speaker");
               COMMAND_ARG(std::string, method, c, "method");
               // The keys come out of the same whole_ms as the utterances' starts: a segment at
               // 1500.7 is stored at 1500, and a label for 1500.7 arrives as 1500.
               auto labels = c.record<std::map<uint64_t, uint32_t>>("labels", read_labels);
               if (!labels) return Reply::error(labels.error().outer());
               if (auto stored = recordings::set_voices(c.app(), id, speaker, method, *labels); !stored)
                 return Reply::error(stored.error().full());
               return Reply::null();
             }});

  table.add({"name_speaker", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               // A number here and in separate_speaker, whereas the engine page's commands pass
               // `speaker` as a string; the two are not interchangeable.
               COMMAND_ARG(uint32_t, speaker, c, "speaker");
               COMMAND_ARG(std::string, name, c, "name");
               if (auto named = recordings::name_speaker(c.app(), id, speaker, name); !named) return Reply::error(named.error().full());
               return Reply::null();
             }});

  table.add({"separate_speaker", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(uint32_t, speaker, c, "speaker");
               if (auto separated = recordings::separate_speaker(c.app(), id, speaker); !separated)
                 return Reply::error(separated.error().full());
               return Reply::null();
             }});

  table.add({"start_recording", {"main"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, kind_name, c, "kind");
               // Wrapped in Json to go through the same reader as the window's "kind", so both
               // commands accept the same names.
               auto kind = recordings::read_kind(Json(kind_name));
               if (!kind) return Reply::error(kind.error().outer());
               // The call is looked up for a meeting only; any other kind starts with nothing
               // held.
               auto held = *kind == Kind::meeting ? meeting::in_call(c.app()) : std::nullopt;
               if (auto started = recording_sessions::start(c.app(), *kind, held); !started) return Reply::error(started.error().full());
               return Reply::null();
             }});

  table.add({"stop_recording", {"main"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               // Yields no result to check, so the null reply says that the stop was asked for,
               // not how it went.
               recording_sessions::stop(c.app(), id);
               return Reply::null();
             }});

  table.add({"read_track", {"engine"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, track, c, "track");
               COMMAND_ARG(uint64_t, from, c, "from");
               COMMAND_ARG(uint64_t, count, c, "count");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               auto bytes = recording_media::read_track(c.app(), id, track, from, count);
               if (!bytes) return Reply::error(bytes.error().system());
               // The track goes back as raw bytes, moved into the reply to spare a copy of the
               // audio.
               return Reply::bytes(std::move(*bytes));
             }});

  table.add({"transcribe_again", {"main"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               // Success means only that the work was started; how far it is and how it ends come
               // in later through transcribe_again_progress.
               if (auto started = recording_media::transcribe_again(c.app(), id); !started) return Reply::error(started.error().full());
               return Reply::null();
             }});

  table.add({"transcribe_again_progress", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(float, progress, c, "progress");
               COMMAND_ARG(bool, done, c, "done");
               COMMAND_ARG(std::optional<std::string>, error, c, "error");
               // Checks the id alone and doesn't look for the directory, so a closing report still
               // gets through when the recording's folder has gone meanwhile.
               if (!valid_id(id)) return Reply::error(fmt::format("not a recording id: \"{}\"", id));
               // `done` decides which arguments count: with it, `progress` is ignored and `error`
               // is passed on; without it, an `error` is dropped.
               if (done) recording_media::finish_transcribing(c.app(), id, error);
               else recording_media::transcribing_progress(c.app(), id, progress);
               return Reply::null();
             }});

  table.add({"import_media", {"main"}, Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, path, c, "path");
               App& app = c.app();
               // The lambda borrows `path` from this handler's frame, so the handler must not
               // return before the import has finished; its result is used on the next line.
               auto id = app.runtime().run_blocking([&app, &path] { return recording_media::import_media(app, path); });
               if (!id) return Reply::error(id.error().full());
               return Reply::json(Json(*id));
             }});

  table.add({"speaker_hints", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, id, c, "id");
               COMMAND_ARG(std::string, speaker, c, "speaker");
               IdArg checked = checked_id(c, id);
               if (checked.refused) return Reply::error(*checked.refused);
               // Filled with [start, name] pairs, the same shape as the labels the engine page
               // sends; it stays empty for a recording that doesn't exist.
               Json out = Json::array();
               if (checked.dir)
                 for (const auto& [start, name] : recordings::speaker_hints(c.app(), id, speaker)) out.push_back(Json::array({start, name}));
               return Reply::json(std::move(out));
             }});
}

}  // namespace recording_commands
