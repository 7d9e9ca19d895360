/*
 * Fetches the speech recogniser's files, checks their digests, loads the engine and turns samples
 * into text, telling the pages about each change of state. check registers the Model and warms it
 * up when the files are in place; otherwise download runs each file through fetch, digest check
 * and rename, then warms up. The engine is loaded by the first transcribe, which warm_up triggers
 * with silence. Until check has run, the commands that need the Model answer with an error.
 * Separate mutexes guard the digest record, the status, the engine and the growing utterances; the
 * growing one is released before the engine's is taken.
 */
#include "core/model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "core/commands.hpp"
#include "core/setup.hpp"
#include "core/voices.hpp"

namespace model {
namespace fs = std::filesystem;

namespace {

const char* const kFolder = "parakeet-tdt-0.6b-v3-int8";
// Digests already checked, by local name, with the size and modification time the file had
// then: a file that still has both is not read again at every start.
const char* const kVerifiedRecord = "verified.json";

auto logger() {
  static auto l = mivona::log::target("model");
  return l;
}

// These words are what the pages receive as "state" and what the log prints, so renaming one
// changes the event's format. The return after the switch covers a value outside the enumeration.
const char* state_name(ModelStatus::State s) {
  switch (s) {
    case ModelStatus::State::missing: return "missing";
    case ModelStatus::State::downloading: return "downloading";
    case ModelStatus::State::verifying: return "verifying";
    case ModelStatus::State::loading: return "loading";
    case ModelStatus::State::ready: return "ready";
    case ModelStatus::State::error: return "error";
  }
  return "missing";
}

// ---- the record of checked digests ----

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

// What stands in for a file's content in the record. `modified` is signed because the file clock's
// epoch is up to the library and the count may be negative; it is compared just with counts from
// the same clock.
struct Stamp {
  uint64_t size = 0;
  int64_t modified = 0;
};

std::optional<Stamp> stamp_of(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  auto modified = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return Stamp{size, static_cast<int64_t>(modified.time_since_epoch().count())};
}

// A record that is missing, unreadable or not an object counts as empty, so the files are hashed
// again instead of failing. The callers hold record_mutex.
Json read_record(const fs::path& folder) {
  auto text = mivona::files::read_all(folder / kVerifiedRecord);
  if (!text) return Json::object();
  auto j = mivona::parse_json(*text);
  return j && j->is_object() ? *j : Json::object();
}

void write_record(const fs::path& folder, const Json& record) {
  // Only a cache: when it can't be written the next use hashes again.
  (void)mivona::files::write_atomic(folder / kVerifiedRecord, record.dump(), 0644);
}

// True when the recorded digest is the one the table asks for now and the file's size and time are
// unchanged. A table with a new digest therefore makes an untouched file be hashed again.
bool recorded(const fs::path& folder, const File& file) {
  auto now = stamp_of(folder / file.local);
  if (!now) return false;
  std::lock_guard lock(record_mutex());
  Json record = read_record(folder);
  auto it = record.find(file.local);
  if (it == record.end() || !it->is_object()) return false;
  return it->value("sha256", "") == file.sha256 && it->value("size", uint64_t{0}) == now->size &&
         it->value("modified", int64_t{0}) == now->modified;
}

void remember(const fs::path& folder, const File& file) {
  auto now = stamp_of(folder / file.local);
  if (!now) return;
  // The lock spans reading, changing and writing the record: two threads that each wrote back
  // their own copy would lose one of the two entries.
  std::lock_guard lock(record_mutex());
  Json record = read_record(folder);
  record[file.local] = {{"size", now->size}, {"modified", now->modified}, {"sha256", file.sha256}};
  write_record(folder, record);
}

void forget(const fs::path& folder, const File& file) {
  std::lock_guard lock(record_mutex());
  Json record = read_record(folder);
  if (record.erase(file.local)) write_record(folder, record);
}

Error corrupted(const File& file) { return mivona::err("{} is corrupted, please try again", file.local); }

Error fs_error(const std::error_code& ec, const std::string& what) {
  return Error::from_errno(ec.value(), what);
}

// Runs work on the blocking pool; a pool that is gone (the program is ending) is an error.
template <class F>
auto on_blocking_pool(platform::App& app, F f) -> std::invoke_result_t<F> {
  // The catch turns the exception into F's own result type, so F has to return something an Error
  // converts to, such as Status or Result.
  try {
    return app.runtime().run_blocking(std::move(f));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// ---- one file's transfer ----

struct PartFile {
  // -1 means no file is open. The destructor closes the descriptor when fetch returns, so the file
  // is closed before its digest is computed.
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Transfers one file into its ".part" file and leaves the digest to the caller. A failure other
// than an overlong body keeps the partial file, and the next call resumes from its length.
// `finished` is the table size of the files already done, used for the progress alone.
Status fetch(platform::App& app, Model& model, const File& file, const fs::path& final_path, uint64_t finished) {
  const fs::path part = part_path(final_path);
  const std::string url = model.source().base_url + "/" + file.remote;
  const double total = static_cast<double>(model.source().progress_total());

  std::error_code ec;
  uint64_t offset = fs::exists(part, ec) ? fs::file_size(part, ec) : 0;
  // On failure file_size gives the largest possible number, not zero, so the offset has to be
  // reset here.
  if (ec) offset = 0;

  PartFile out;
  uint64_t received = 0;  // the partial file's length, resumed bytes included
  const uint64_t limit = download::size_limit(file.size);
  bool too_long = false;
  double last_sent = 0;
  download::Stream stream;
  stream.cancelled = [&model] { return model.cancelled(); };
  stream.on_start = [&](long status) -> Status {
    // 206 means the server honoured the range, so the new bytes go behind the old ones. With
    // another status the body starts from the beginning: for an offset of 1000 and a 200, the file
    // is cut to nothing and `received` restarts at 0, or the old 1000 bytes would precede a full
    // copy.
    const bool resumed = status == 206;
    auto opened = mivona::files::open_regular(part, O_WRONLY | O_CREAT | (resumed ? O_APPEND : O_TRUNC), 0644);
    if (!opened) return std::move(opened).error().context(fmt::format("couldn't write {}", part.string()));
    out.fd = *opened;
    received = resumed ? offset : 0;
    return {};
  };
  stream.on_data = [&](std::span<const uint8_t> chunk) -> Status {
    // Checked before writing and with the resumed bytes included, so the partial file can't grow
    // past the limit however many attempts it takes.
    if (received + chunk.size() > limit) {
      too_long = true;
      return corrupted(file);
    }
    // write may take fewer bytes than asked or be interrupted by a signal; the loop goes on from
    // `done` until the chunk is out.
    for (size_t done = 0; done < chunk.size();) {
      ssize_t n = ::write(out.fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno, fmt::format("couldn't write {}", part.string()));
      }
      done += static_cast<size_t>(n);
    }
    received += chunk.size();
    double progress = std::min(1.0, (static_cast<double>(finished) + static_cast<double>(received)) / total);
    // Limits the events to steps of 0.2 %. With the default table's 670,434,000 bytes that is one
    // per 1.34 MB or so. `last_sent` starts at 0 for each file, so the second file, which begins
    // near 0.97, reports with its first chunk and takes the status from verifying back to
    // downloading.
    if (progress - last_sent >= 0.002) {
      last_sent = progress;
      set_status(app, ModelStatus::downloading(progress));
    }
    return {};
  };

  auto status = download::get(url, offset, model.source().transfer, stream);
  if (too_long) {
    ::close(std::exchange(out.fd, -1));
    // The overlong partial file must go, or the next attempt would resume from it and hit the
    // limit again. The descriptor is swapped for -1 first so that the destructor doesn't close it
    // a second time.
    fs::remove(part, ec);
    if (ec) return fs_error(ec, fmt::format("couldn't delete {}", part.string()));
    return corrupted(file);
  }
  if (!status) return std::move(status).error();
  // A partial file that already holds the whole file makes the server refuse the range: the
  // transfer is over and the digest decides.
  if (*status == 416 && offset > 0) return {};
  if (*status >= 400) return Error(download::status_error(*status, url));
  return {};
}

// Brings the table's files into place one after the other. Files that already pass their check are
// skipped, so a repeated download continues with the first one that is absent or damaged.
Status download_files(platform::App& app, Model& model) {
  auto folder = dir(app);
  if (!folder) return std::move(folder).error();
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fs_error(ec, fmt::format("couldn't create {}", folder->string()));

  set_status(app, ModelStatus::downloading(0));
  auto cancelled = [&model] { return model.cancelled(); };
  uint64_t finished = 0;
  for (const File& file : model.source().files) {
    if (cancelled()) return Error(std::string(download::kCancelled));
    const fs::path final_path = *folder / file.local;

    if (fs::exists(final_path, ec)) {
      Status in_place = verify_in_place(*folder, file, cancelled, [&] { set_status(app, ModelStatus::verifying()); });
      if (in_place) {
        finished += file.size;
        continue;
      }
      // A file in place that fails its digest has been deleted: fetch it again.
      if (cancelled() || fs::exists(final_path, ec)) return in_place;
      logger()->warn("{}; downloading it again", in_place.error().full());
    }

    if (Status s = fetch(app, model, file, final_path, finished); !s) return s;
    set_status(app, ModelStatus::verifying());
    const fs::path part = part_path(final_path);
    auto digest = on_blocking_pool(app, [part, cancelled]() -> Result<std::string> {
      return download::sha256_file(part, cancelled);
    });
    if (!digest) return std::move(digest).error();
    if (*digest != file.sha256) {
      // Kept, a partial file with wrong bytes would be resumed next time and fail its digest
      // again.
      fs::remove(part, ec);
      if (ec) return fs_error(ec, fmt::format("couldn't delete {}", part.string()));
      return corrupted(file);
    }
    // The final name appears once the digest has matched, so an interrupted transfer never leaves
    // half a file under it.
    fs::rename(part, final_path, ec);
    if (ec) return fs_error(ec, fmt::format("couldn't move {} into place", part.string()));
    // Must follow the rename, because remember takes the size and time from the file under its
    // final name.
    remember(*folder, file);
    finished += file.size;
  }
  return {};
}

// Rust-style duration text for the log: "812.5ms", "1.2034s", "950µs".
std::string duration_text(std::chrono::nanoseconds d) {
  auto ns = static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
  // The fraction is padded with zeros to the unit's width before its trailing zeros are cut:
  // 1,050,000 ns gives whole 1 and fraction 50000, padded to "050000", cut to "05", so "1.05ms".
  // Without the padding it would read "1.5ms".
  auto fmt_unit = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string f = frac ? fmt::format("{:0{}}", frac, digits) : std::string();
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return fmt_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return fmt_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return fmt_unit(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace

// ---- the file table ----

uint64_t Source::progress_total() const {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

const Source& default_source() {
  static const Source source{
      "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce",
      {
          {"encoder.onnx", "encoder-model.int8.onnx", 652'000'000,
           "6139d2fa7e1b086097b277c7149725edbab89cc7c7ae64b23c741be4055aff09"},
          {"decoder.onnx", "decoder_joint-model.int8.onnx", 18'200'000,
           "eea7483ee3d1a30375daedc8ed83e3960c91b098812127a0d99d1c8977667a70"},
          {"vocab.txt", "vocab.txt", 94'000, "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"},
          {"nemo128.onnx", "nemo128.onnx", 140'000, "a9fde1486ebfcc08f328d75ad4610c67835fea58c73ba57e3209a6f6cf019e9f"},
      },
      {},
  };
  return source;
}

// Reads a table that replaces the default source. The work sits in the inner `read`, so that its
// many early returns all pass one place where the file's path is added to the error.
Result<Source> read_source(const fs::path& path) {
  namespace jr = mivona::json_read;
  // One row of either list; `name_key` is "local" for the recogniser's files, "name" for the
  // speaker models.
  auto row = [](const Json& f, const char* name_key) -> Result<File> {
    if (!f.is_object()) return jr::invalid_type(f, "an object");
    File file;
    // The four keys are looked for before a value is read, so a missing key is reported ahead of a
    // wrong type in another.
    for (const char* key : {name_key, "remote", "size", "sha256"}) {
      if (!jr::find(f, key)) return jr::missing_field(key);
    }
    READ_INTO(file.local, jr::field(f, name_key, jr::string));
    READ_INTO(file.remote, jr::field(f, "remote", jr::string));
    READ_INTO(file.size, jr::field(f, "size", jr::u64));
    READ_INTO(file.sha256, jr::field(f, "sha256", jr::string));
    // Digests are compared as plain strings, so one spelling is required here; a digest in
    // capitals would make each download look corrupted.
    if (file.sha256.size() != 64 || file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
      return Error(fmt::format("the digest of {} is not 64 lowercase hexadecimal characters", file.local));
    return file;
  };
  auto read = [&]() -> Result<Source> {
    auto text = mivona::files::read_all(path);
    if (!text) return std::move(text).error();
    auto j = mivona::parse_json_strict(*text);
    if (!j) return std::move(j).error();
    if (!j->is_object()) return jr::invalid_type(*j, "an object");
    Source source;
    READ_INTO(source.base_url, jr::field(*j, "base_url", jr::string));
    if (!source.base_url.starts_with("http://") && !source.base_url.starts_with("https://"))
      return Error(fmt::format("base_url must be an http or https address, not \"{}\"", source.base_url));
    auto read_file = [&](const Json& f) -> Result<File> {
      auto file = row(f, "local");
      if (!file) return file;
      // The engine is given just the folder, so the local names are fixed. A table may change the
      // remote names, sizes and digests, and the loop after this one makes sure that no file is
      // left out.
      const auto& def = default_source().files;
      if (std::none_of(def.begin(), def.end(), [&](const File& d) { return d.local == file->local; }))
        return Error(fmt::format("\"{}\" is not one of the model's files", file->local));
      return file;
    };
    READ_INTO(source.files, jr::field(*j, "files", [&](const Json& files) { return jr::sequence<File>(files, read_file); }));
    for (const File& d : default_source().files) {
      if (std::none_of(source.files.begin(), source.files.end(), [&](const File& f) { return f.local == d.local; }))
        return Error(fmt::format("the table has no {}", d.local));
    }

    // A mirror serves the speaker models too, or they are not fetched: the published
    // repository is never asked behind the table's back.
    std::vector<File> named;
    if (j->contains("speaker_models")) {
      READ_INTO(named, jr::sequence<File>((*j)["speaker_models"], [&](const Json& f) { return row(f, "name"); }));
    }
    for (const File& f : named) {
      if (std::none_of(voices::MODELS.begin(), voices::MODELS.end(), [&](const auto& m) { return m.name == f.local; }))
        return Error(fmt::format("\"{}\" is not one of the speaker models", f.local));
      // The count includes `f` itself, so a name that appears once gives 1 and a repeated one
      // gives 2 or more.
      if (std::count_if(named.begin(), named.end(), [&](const File& g) { return g.local == f.local; }) > 1)
        return Error(fmt::format("the table names the {} model twice", f.local));
    }
    // Set even when the table lists no speaker models, so check registers a catalog made from this
    // table. Models the table doesn't name stay in it with an empty address and size 0.
    source.speaker_models.emplace();
    for (const voices::Model& published : voices::MODELS) {
      voices::Model m = published;
      m.url.clear();
      m.size = 0;
      for (const File& f : named) {
        if (f.local != m.name) continue;
        m.url = source.base_url + "/" + f.remote;
        m.sha256 = f.sha256;
        m.size = f.size;
      }
      source.speaker_models->push_back(std::move(m));
    }
    return source;
  };
  auto source = read();
  if (!source) return std::move(source).error().context(fmt::format("couldn't read the model source {}", path.string()));
  return source;
}

Json ModelStatus::to_json() const {
  Json j = {{"state", state_name(state)}};
  if (state == State::downloading) j["progress"] = progress;
  if (state == State::error) j["message"] = message;
  return j;
}

Model::Model(ModelStatus initial, Source source) : source_(std::move(source)), status_(std::move(initial)) {}

ModelStatus Model::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// The engine lock is held through verification, loading and recognition, so calls run one at a
// time and a call during the warm-up waits for it. After a failed load `engine_` stays empty and
// the next call tries again.
Result<std::string> Model::transcribe(platform::App& app, std::span<const float> samples) {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) {
    auto folder = dir(app);
    if (!folder) return std::move(folder).error();
    // Only files whose digest has been checked are handed to the runtime.
    for (const File& file : source_.files) {
      if (Status s = verify_in_place(*folder, file); !s) return std::move(s).error();
    }
    auto loaded = engine::Engine::load(*folder);
    if (!loaded) return std::move(loaded).error();
    engine_ = std::move(*loaded);
  }
  return engine_->transcribe(samples);
}

// `offset` is the number of samples already held for `key`. With 16,000 sent at offset 0 and 8,000
// at offset 16,000, the second call recognises all 24,000; offset 16,000 once more is refused,
// since 24,000 are held. Samples stay stored even when recognition fails, so the next offset has
// to count them.
Result<std::string> Model::transcribe_growing(platform::App& app, uint32_t key, uint32_t offset,
                                              std::span<const float> samples) {
  std::vector<float> whole;
  {
    std::lock_guard lock(growing_mutex_);
    auto it = std::find_if(growing_.begin(), growing_.end(), [key](const auto& g) { return g.first == key; });
    if (offset == 0) {
      // Offset 0 starts the utterance afresh. The list runs from the latest used to the longest
      // unused, so the entry dropped at the back is the one idle longest.
      if (it != growing_.end()) growing_.erase(it);
      if (samples.empty()) return std::string();
      growing_.emplace_front(key, std::vector<float>());
      if (growing_.size() > kGrowingUtterances) growing_.pop_back();
      it = growing_.begin();
    } else if (it == growing_.end() || it->second.size() != offset) {
      return Error("the utterance's earlier audio is gone");
    } else {
      // Moves the entry to the front without copying its samples; `it` stays valid.
      growing_.splice(growing_.begin(), growing_, it);
    }
    if (it->second.size() + samples.size() > kGrowingSamples) {
      // Once the entry is gone, later pieces of this utterance get the "earlier audio is gone"
      // error until the key starts again at offset 0.
      growing_.erase(it);
      return Error("the utterance is too long");
    }
    it->second.insert(it->second.end(), samples.begin(), samples.end());
    // Recognition works on a copy, so other utterances can be added to while this one waits for
    // the engine.
    whole = it->second;
  }
  return transcribe(app, whole);
}

// ---- files ----

Result<fs::path> dir(platform::App& app) {
  fs::path data = app.paths().data_dir;
  // An empty directory would turn the path below into a relative one, under whatever the working
  // directory is.
  if (data.empty()) return Error("the application data directory is unknown");
  return data / "models" / kFolder;
}

// Looks at existence alone; the digests are checked in transcribe before the engine loads.
bool complete(const fs::path& folder, const Source& source) {
  std::error_code ec;
  for (const auto& f : source.files) {
    if (!fs::exists(folder / f.local, ec)) return false;
  }
  return true;
}

// Appends to the whole name ("encoder.onnx" becomes "encoder.onnx.part") and stays in the same
// folder, so the final rename doesn't cross file systems.
fs::path part_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

Result<std::string> sha256(const fs::path& path) { return download::sha256_file(path); }

// Succeeds without reading the file when the record vouches for it; otherwise calls `hashing`, if
// given, and reads it all. A wrong digest deletes the file, while a failed or cancelled read
// leaves it, which is how download_files tells the two apart.
Status verify_in_place(const fs::path& folder, const File& file, const std::function<bool()>& cancelled,
                       const std::function<void()>& hashing) {
  const fs::path path = folder / file.local;
  if (recorded(folder, file)) return {};
  if (hashing) hashing();
  auto digest = download::sha256_file(path, cancelled);
  if (!digest) return std::move(digest).error();
  if (*digest == file.sha256) {
    remember(folder, file);
    return {};
  }
  forget(folder, file);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fs_error(ec, fmt::format("couldn't delete {}", path.string()));
  return corrupted(file);
}

// ---- state and events ----

Json status_json(platform::App& app) {
  Model* m = app.try_state<Model>();
  return (m ? m->status() : ModelStatus::missing()).to_json();
}

// Progress steps within one state are stored and sent to the pages, but neither logged nor passed
// to set-up. An error always counts as a change, since its message may differ from the last.
void set_status(platform::App& app, ModelStatus status) {
  Json payload = status.to_json();
  bool changed = true;
  if (Model* m = app.try_state<Model>()) {
    // The lock ends with this block: status() takes the same mutex, so sending the event or
    // refreshing set-up under it could deadlock.
    std::lock_guard lock(m->status_mutex_);
    changed = m->status_.state != status.state || status.state == ModelStatus::State::error;
    m->status_ = status;
  }
  if (changed && status.state == ModelStatus::State::error) {
    logger()->warn("speech model: {}", status.message);
  } else if (changed) {
    logger()->info("speech model {}", state_name(status.state));
  }
  app.emit_all("model", payload);
  // Whether set-up is complete follows the model's state.
  if (changed) setup::refresh(app);
}

void warm_up(platform::App& app) {
  Model* model = app.try_state<Model>();
  if (!model) return;
  // Counted before the thread exists, so that someone waiting for the warm-ups can't see zero in
  // between.
  model->warm_ups_.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([&app, model] {
      set_status(app, ModelStatus::loading());
      // One second of audio at 16,000 samples per second. Its text is ignored; the call is there
      // to verify and load the engine before the first real request.
      std::vector<float> silence(16'000, 0.0f);
      auto text = model->transcribe(app, silence);
      if (!text) {
        set_status(app, ModelStatus::error("Couldn't load the speech model: " + text.error().full()));
      } else {
        voices::ensure(app);
        set_status(app, ModelStatus::ready());
      }
      // The last touch of shared state: whoever waits for the warm-up may go on from here.
      model->warm_ups_.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::exception& e) {
    // The thread didn't start, so nothing else would take the count back.
    model->warm_ups_.fetch_sub(1, std::memory_order_release);
    logger()->error("couldn't start the warm-up: {}", e.what());
  }
}

Status download(platform::App& app) {
  Model* model = app.try_state<Model>();
  if (!model) return Error("the speech model isn't set up yet");
  {
    std::lock_guard lock(model->status_mutex_);
    auto s = model->status_.state;
    // Test and change happen under one lock, so of two simultaneous calls one downloads and the
    // other returns success at once, without waiting for the transfer.
    if (s == ModelStatus::State::downloading || s == ModelStatus::State::verifying) return {};
    model->status_ = ModelStatus::downloading(0);
  }
  app.emit_all("model", ModelStatus::downloading(0).to_json());
  model->cancel_.store(false, std::memory_order_relaxed);

  Status result = download_files(app, *model);
  if (result) {
    warm_up(app);
    return {};
  }
  // A cancelled download goes back to missing, not to error, though the caller still gets the
  // failure. The partial file stays: if the cancel came during hashing, the next download finds it
  // whole, the server answers 416 and the digest decides.
  if (model->cancelled()) {
    set_status(app, ModelStatus::missing());
  } else {
    set_status(app, ModelStatus::error("Download failed: " + result.error().full()));
  }
  return result;
}

// Registers the state at start-up. The catalog comes first because the next line moves `source`
// away, and because the warm-up thread goes on to the speaker models.
void check(platform::App& app, Source source) {
  auto folder = dir(app);
  const bool ready = folder && complete(*folder, source);
  if (source.speaker_models) app.manage(std::make_shared<voices::Catalog>(*source.speaker_models, source.transfer));
  app.manage(std::make_shared<Model>(ready ? ModelStatus::loading() : ModelStatus::missing(), std::move(source)));
  auto state = app.state<Model>().status().state;
  if (state == ModelStatus::State::loading || state == ModelStatus::State::ready) warm_up(app);
}

// ---- commands ----

namespace {

// Bytes beyond the last whole float are dropped: 10 bytes give 2 samples. Copying, unlike a cast,
// doesn't need the bytes to be aligned for floats, and the test avoids passing memcpy a null
// pointer.
std::vector<float> floats_of(std::span<const uint8_t> bytes) {
  static_assert(std::endian::native == std::endian::little, "the page sends little-endian floats");
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Runs a recognition on the blocking pool; its text is the answer.
template <class Recognise>
commands::Reply recognised(platform::App& app, std::vector<float> samples, Recognise recognise) {
  // `recognise` is captured by reference, which relies on the pool call returning after the work
  // is done.
  Result<std::string> text = on_blocking_pool(app, [&app, &recognise, samples = std::move(samples)]() {
    const auto start = std::chrono::steady_clock::now();
    Model* m = app.try_state<Model>();
    if (!m) return Result<std::string>(Error("the speech model isn't set up yet"));
    auto r = recognise(*m, app, samples);
    auto root = mivona::log::target("");
    if (root->should_log(spdlog::level::debug)) {
      // The time includes waiting for the engine and, on a first call, loading it. For interim
      // text the length is that of the new samples, though the whole utterance so far was
      // recognised.
      root->debug("transcribed {:.1f}s of audio in {}", static_cast<double>(samples.size()) / 16'000.0,
                  duration_text(std::chrono::steady_clock::now() - start));
    }
    return r;
  });
  if (!text) return commands::Reply::error(text.error(), commands::ErrorForm::full);
  return commands::Reply::json(*text);
}

}  // namespace

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;

  table.add({"download_model", {"main"}, commands::Runs::async, [](Call& c) {
               Status s = download(c.app());
               return s ? Reply::null() : Reply::error(s.error(), commands::ErrorForm::full);
             }});

  // Replies at once; the transfer and the hashing poll cancelled(), and the outcome arrives in
  // download_model's own reply.
  table.add({"cancel_download", {"main"}, commands::Runs::sync, [](Call& c) {
               if (Model* m = c.app().try_state<Model>()) m->cancel();
               return Reply::null();
             }});

  table.add({"transcribe", {"engine"}, commands::Runs::async, [](Call& c) {
               const platform::Bytes* body = c.bytes();
               if (!body) return Reply::error("expected raw audio");
               return recognised(c.app(), floats_of(*body), [](Model& m, platform::App& app, const auto& samples) {
                 return m.transcribe(app, samples);
               });
             }});

  // The interim text of an utterance still being spoken: a little-endian key and offset
  // (see Model::transcribe_growing), then the utterance's new samples.
  table.add({"transcribe_interim", {"engine"}, commands::Runs::async, [](Call& c) {
               const platform::Bytes* body = c.bytes();
               // A body of exactly 8 bytes is valid and carries no samples: with offset 0 it
               // discards what the key held and answers with empty text.
               if (!body || body->size() < 8) return Reply::error("expected a key, an offset and raw audio");
               uint32_t key = 0, offset = 0;
               std::memcpy(&key, body->data(), 4);
               std::memcpy(&offset, body->data() + 4, 4);
               return recognised(c.app(), floats_of(std::span<const uint8_t>(*body).subspan(8)),
                                 [key, offset](Model& m, platform::App& app, const auto& samples) {
                                   return m.transcribe_growing(app, key, offset, samples);
                                 });
             }});
}

}  // namespace model
