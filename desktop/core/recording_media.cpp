/*
 * Moves recordings between stored 16-bit WAV tracks and other forms: an audio helper process mixes
 * them for export or decodes an imported file, and a replay sends them through the speech pipeline
 * again. A replay claims its recording in the `transcribing` map, sets the old transcript aside,
 * sends the tracks and returns; progress reports then update the entry until `finish_transcribing`
 * erases it and settles the files. An import builds and saves a new recording first, then takes
 * that same path. The map is shared state, touched only under `transcribing_mutex`, and having an
 * entry in it is what gives a run the right to move transcript files.
 */
#include "core/recording_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/wav.hpp"
#include "core/analytics.hpp"
#include "core/helpers.hpp"
#include "core/pipeline.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "core/settings.hpp"
#include "core/source.hpp"
#include "core/voices.hpp"

namespace recording_media {

using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;
using recordings::Kind;
using recordings::RecordingInfo;
using recordings::Recordings;
using recordings::Source;
using recordings::Track;
using recordings::existing_dir;
using recordings::forget;
using recordings::kTranscriptFile;
using recordings::load_info;
using recordings::new_dir;
using recordings::remove_dir;
using recordings::save_info;
using recordings::wall_ms;

namespace {

auto logger() { return mivona::log::target("recordings"); }

// Null when the app holds no recordings state, so callers test the result before they use the
// mutex or the map.
Recordings* state_of(App& app) { return app.try_state<Recordings>(); }

// Opens a file inside a recording directory the one safe way (never a link, a FIFO or a
// device); -1 with errno set when it can't.
int open_in(const fs::path& file, int flags) {
  auto fd = mivona::files::open_regular(file, flags, 0600);
  // The failure is handed on through errno, as a plain open would do; an error that carries no
  // system code becomes EINVAL, so errno never keeps a stale value.
  if (!fd) errno = fd.error().os_error().value_or(EINVAL);
  return fd ? *fd : -1;
}

// Writes the lowest byte first whatever the machine's own order: 0x3F000000, the bits of 0.5f,
// becomes 00 00 00 3F.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes the descriptor on each way out of the scope, early error returns included. It must hold
// an open descriptor, so it is made only after the open succeeded.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Audio export for sending

ExportedAudio::~ExportedAudio() {
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the program; the failure is only logged.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) logger()->warn("couldn't remove the exported audio {}: {}", dir_.string(), ec.message());
}

Result<std::unique_ptr<ExportedAudio>> export_audio(App& app, std::string_view id) {
  if (recording_sessions::being_recorded(app, id)) return Error("it's still being recorded");
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto info = load_info(*dir);
  if (!info) return std::move(info).error();

  // Tracks with an unusable id or without a regular file are passed over, so the mix is made from
  // whatever is left; only an empty list is a failure.
  std::vector<std::string> inputs;
  for (const auto& track : info->tracks) {
    // A track id names a file in this directory and nothing else.
    if (track.id.empty() || track.id.find('/') != std::string::npos || track.id == "." || track.id == "..") continue;
    fs::path wav = *dir / (track.id + ".wav");
    struct stat st {};
    if (::lstat(wav.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inputs.push_back(wav.string());
  }
  if (inputs.empty()) return Error("its audio is gone");

  // mkdtemp makes the directory itself, 0700, and fails rather than reuse a name that exists.
  std::string tmpl = (fs::temp_directory_path() / "mivona-export-XXXXXX").string();
  // mkdtemp overwrites the X's in `tmpl` in place, so from here on `tmpl` is the real directory
  // name and can be used to build the file path.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Error::from_errno(errno).context("couldn't prepare the audio");
  fs::path file = fs::path(tmpl) / fmt::format("mivona-{}-{}.m4a", id, wall_ms(app));
  // Takes ownership of the directory before the helper starts: both error returns below destroy
  // this object, and with it the directory and any partly written file.
  auto exported = std::make_unique<ExportedAudio>(fs::path(tmpl), file);

  std::vector<std::string> args = {"export", file.string()};
  args.insert(args.end(), inputs.begin(), inputs.end());
  auto run = helpers::AudioRun::start(app, std::move(args));
  if (!run) return std::move(run).error();
  if (auto done = (*run)->wait(); !done) {
    std::string said = mivona::text::encode(mivona::text::decode((*run)->errors()));
    return mivona::err("couldn't prepare the audio: {}", mivona::text::trim(said));
  }
  return exported;
}

// ---------------------------------------------------------------------------------------------
// Track reading

Result<std::vector<uint8_t>> read_track(App& app, std::string_view id, std::string_view track, uint64_t from,
                                        uint64_t count) {
  // The track becomes part of a file name, so refusing separators and full stops keeps the read
  // inside the recording's directory.
  if (track.empty() || track.find_first_of("\\./") != std::string_view::npos) return mivona::err("not a track: {}", track);
  if (count > kMaxTrackRead) return mivona::err("at most {} samples are read at once, not {}", kMaxTrackRead, count);
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto fd = mivona::wav::open_read(*dir / fmt::format("{}.wav", track));
  if (!fd) return std::move(fd).error();
  FdCloser closer{*fd};
  auto data = mivona::wav::data(*fd);
  if (!data) return std::move(data).error();
  // Never more than remain, and no offset that wraps: `from` may be anything a page sends.
  if (from >= data->samples) return std::vector<uint8_t>{};
  // The subtraction can't wrap because `from` is below `samples` here. With 100000 samples, `from`
  // 90000 and `count` 480000, n is 10000 and 20000 bytes are read.
  const uint64_t n = std::min(count, data->samples - from);
  std::vector<uint8_t> raw(static_cast<size_t>(n * 2));
  auto got = mivona::wav::read_at(*fd, raw.data(), raw.size(), data->offset + from * 2);
  if (!got) return std::move(got).error();
  // Sized by the bytes that really arrived, which may be fewer than asked for; an odd last byte is
  // half a sample and is dropped.
  const size_t samples = *got / 2;
  std::vector<uint8_t> out(samples * 4);
  for (size_t i = 0; i < samples; ++i) {
    // Joins low and high byte, then reads the 16 bits as signed: 00 80 gives -32768 and so -1.0,
    // while the highest value, 32767, stays just below 1.0.
    auto v = static_cast<int16_t>(uint16_t(raw[2 * i]) | uint16_t(raw[2 * i + 1]) << 8);
    float f = static_cast<float>(v) / 32768.0f;
    uint32_t bits;
    // Copying the bytes is the defined way to get at a float's bits; reading it through a uint32_t
    // pointer would break the aliasing rules.
    std::memcpy(&bits, &f, 4);
    put_u32(out.data() + 4 * i, bits);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Transcribing again and media import

namespace {

constexpr std::string_view kPreviousTranscriptFile = "transcript.previous.jsonl";

// A rename or removal whose file may be missing: ENOENT is no failure.
Status tolerate_missing(int rc, std::string_view what, const fs::path& file) {
  // errno means something only when `rc` reports a failure, and only until another call changes
  // it, so the system call is made right in the argument list.
  if (rc == 0 || errno == ENOENT) return mivona::ok();
  return Error::from_errno(errno, fmt::format("{} {}", what, file.string()));
}

// Bytes from the file system as UTF-8, each invalid byte a replacement character.
std::string lossy(std::string_view bytes) { return mivona::text::encode(mivona::text::decode(bytes)); }

}  // namespace

// Everything that can refuse the run is checked before the recording is claimed and before a file
// is touched. After the claim, each failure has to go through `finish_transcribing`, or the entry
// would stay and later requests would return success without doing anything.
Status transcribe_again(App& app, std::string_view id) {
  Recordings* r = state_of(app);
  if (!r) return Error("recordings aren't kept in this program");
  if (recording_sessions::being_recorded(app, id)) return Error("it's still being recorded");
  auto dir = existing_dir(app, id);
  if (!dir) return std::move(dir).error();
  auto info = load_info(*dir);
  if (!info) return std::move(info).error();

  std::vector<pipeline::SavedTrack> tracks;
  for (const auto& t : info->tracks) {
    if (t.id.find_first_of("/\\.") != std::string::npos) continue;
    // A track whose sample count can't be read is left out, and the replay goes ahead with the
    // others.
    if (auto samples = mivona::wav::samples(*dir / (t.id + ".wav"))) tracks.push_back({t.id, *samples});
  }
  if (tracks.empty()) return Error("there's no audio to transcribe");

  {
    std::lock_guard l(r->transcribing_mutex);
    // The insertion is test and claim in one step under the lock: of two simultaneous requests
    // just one gets past it, and the other leaves the files alone.
    if (!r->transcribing.emplace(std::string(id), 0.0f).second) return mivona::ok();
  }

  const fs::path current = *dir / kTranscriptFile;
  const fs::path previous = *dir / kPreviousTranscriptFile;
  // With no set-aside file, the current transcript is renamed to become it; a recording that has
  // no transcript yet passes too, since a missing file is tolerated. Any lstat failure other than
  // ENOENT stops the run, because renaming could then overwrite a transcript still waiting to be
  // restored.
  Status aside = [&]() -> Status {
    struct stat st {};
    if (::lstat(previous.c_str(), &st) == 0) {
      // An earlier run never ended: its set-aside file is still the transcript to restore, and
      // what it transcribed before it died starts over rather than being appended to.
      return tolerate_missing(::unlink(current.c_str()), "removing", current);
    }
    if (errno != ENOENT) return Error::from_errno(errno, fmt::format("checking {}", previous.string()));
    return tolerate_missing(::rename(current.c_str(), previous.c_str()), "setting aside", current);
  }();
  if (!aside) {
    finish_transcribing(app, id, aside.error().full());
    return aside;
  }
  (void)::unlink((*dir / "voices.json").c_str());

  // One track of others is enough to call `voices::ensure`, hence the break. The logged length is
  // in whole seconds at 16000 samples each: 480000 samples are 30 s.
  for (const auto& t : tracks) {
    if (t.speaker != "others") continue;
    logger()->info("transcribing {} again: {} s of others", id, t.samples / 16000);
    voices::ensure(app);
    break;
  }

  const std::vector<std::string> vocabulary = settings::custom_word_list(settings::load(app).custom_words);
  // Success means only that the replay was sent. The entry stays in the map until the end of the
  // run is reported.
  if (auto sent = pipeline::send_recording_replay(app, std::string(id), tracks, vocabulary); !sent) {
    finish_transcribing(app, id, sent.error().full());
    return sent;
  }
  recording_sessions::set_status(app);
  return mivona::ok();
}

void transcribing_progress(App& app, std::string_view id, float progress) {
  if (Recordings* r = state_of(app)) {
    std::lock_guard l(r->transcribing_mutex);
    // Looks the entry up rather than using operator[], which would add one for a late report and
    // make the recording seem to be in transcription for good.
    if (auto it = r->transcribing.find(std::string(id)); it != r->transcribing.end()) it->second = progress;
  }
  recording_sessions::set_status(app);
}

// Erasing the entry decides who finishes the run: the first report finds it and goes on to the
// files, a second finds nothing and returns. An `error` value, whatever its text, selects the
// restoring branch.
void finish_transcribing(App& app, std::string_view id, const std::optional<std::string>& error) {
  Recordings* r = state_of(app);
  bool running = false;
  if (r) {
    std::lock_guard l(r->transcribing_mutex);
    running = r->transcribing.erase(std::string(id)) > 0;
  }
  if (!running) {
    // Twice, or after a restart: the files belong to no run, and putting back or deleting
    // the set-aside transcript now would undo a finished run or a later one.
    logger()->info("no transcription of {} is running to finish", id);
    return;
  }
  if (auto dir = existing_dir(app, id)) {
    const fs::path current = *dir / kTranscriptFile;
    const fs::path previous = *dir / kPreviousTranscriptFile;
    Status tidied = mivona::ok();
    if (error) {
      logger()->warn("couldn't transcribe {} again: {}", id, *error);
      // The rename replaces whatever partial transcript the run wrote in a single step. If no
      // transcript was set aside, there is nothing to put back and the missing file is accepted.
      tidied = tolerate_missing(::rename(previous.c_str(), current.c_str()), "putting back", previous);
    } else {
      tidied = tolerate_missing(::unlink(previous.c_str()), "removing", previous);
    }
    if (!tidied) logger()->warn("couldn't tidy up after transcribing {} again: {}", id, tidied.error().full());
    forget(*dir);
  }
  logger()->info("transcribed {} again{}", id, error ? " (failed)" : "");
  recording_sessions::set_status(app);
  recordings::changed(app, id);
}

void end_transcriptions_at_exit(App& app) {
  Recordings* r = state_of(app);
  if (!r) return;
  std::vector<std::string> ids;
  {
    // The ids are copied first because `finish_transcribing` locks this same mutex and erases from
    // the map, which must not happen while the loop holds the lock and walks the entries.
    std::lock_guard l(r->transcribing_mutex);
    for (const auto& [id, progress] : r->transcribing) ids.push_back(id);
  }
  for (const auto& id : ids) finish_transcribing(app, id, "Mivona quit before it was done");
}

// Works in an order where each step needs the one before: check the path, make the directory,
// decode into it, measure the audio, save the record, then transcribe, which loads that record
// back from disk.
Result<std::string> import_media(App& app, const std::string& path, std::chrono::milliseconds limit) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mivona::err("not a file: {}", path);
  // Absolute, so that the helper can never read the path as one of its options, and with the
  // links the user's choice went through resolved: the helper opens no link.
  std::error_code ec;
  const fs::path input = fs::canonical(path, ec);
  if (ec) return mivona::err("not a file: {}", path);

  auto made = new_dir(app);
  if (!made) return std::move(made).error();
  // Every failure from here on removes the directory: a half-made recording is never kept.
  auto failed = [&](Error e) -> Result<std::string> {
    (void)remove_dir(made->dir);
    return e;
  };

  const Track track{"upload", "Upload", Source::upload};
  const fs::path wav = made->dir / (track.id + ".wav");
  auto decoder = helpers::AudioRun::start(app, {"decode", input.string(), wav.string()});
  if (!decoder) return failed(std::move(decoder).error().context("couldn't run the audio decoder"));
  if (auto decoded = (*decoder)->wait(limit); !decoded)
    return failed(std::move(decoded).error().context(fmt::format("couldn't decode {}", path)));

  // The length comes from the decoded WAV, not from the source file; a decode that succeeds but
  // yields no samples is refused.
  auto samples = mivona::wav::samples(wav);
  if (!samples) return failed(std::move(samples).error());
  if (*samples == 0) return failed(mivona::err("couldn't decode {}: there's no audio in it", path));

  // Taken from the path as given, not the resolved one, so a file chosen through a link keeps the
  // link's name in the title and the record.
  const fs::path name = fs::path(path).filename();
  RecordingInfo info;
  info.id = made->id;
  info.kind = Kind::upload;
  info.title = "Upload: " + lossy(name.stem().string());
  info.started_at = made->started_at;
  // Multiplies before dividing to keep the milliseconds: 24000 samples add 1500 ms, whereas
  // dividing first would give 1000.
  info.ended_at = made->started_at + *samples * 1000 / 16000;
  info.tracks = {track};
  info.source = source::here(app);
  info.source->file = lossy(name.string());
  if (auto saved = save_info(made->dir, info); !saved) return failed(std::move(saved).error());
  // Creates the log empty and closes it at once; failing to do so doesn't fail the import.
  if (int fd = open_in(made->dir / "events.jsonl", O_WRONLY | O_CREAT | O_TRUNC); fd >= 0) ::close(fd);

  // Returns once the replay is sent, so the new id is answered while the transcription is still
  // running.
  if (auto started = transcribe_again(app, made->id); !started) return failed(std::move(started).error());

  const std::string extension = name.extension().string();
  // Sends the length in whole seconds and the extension in lower case without its dot, not the
  // file's name: "Talk.MP3" gives "mp3", and a name with no extension or just a final dot gives
  // null.
  analytics::send("file imported",
                  Json{{"duration_s", *samples / 16000},
                       {"extension", extension.size() > 1 ? Json(mivona::text::to_lower(lossy(extension.substr(1))))
                                                          : Json(nullptr)}});
  recording_sessions::set_status(app);
  return made->id;
}

}  // namespace recording_media
