// The recogniser's model files and the recogniser itself: where the files live, which make a
// complete model, how they are downloaded (resumable ".part" files, each checked by SHA-256
// before it is put in place), the model state shown by the pages (event `model`), and the
// warm-up that loads the recogniser. Every recognition goes through Model::transcribe.
//
// Threads: set-up calls `check` on the main thread; `download` runs on the task runtime (the
// `download_model` command), hashing on the blocking pool, each warm-up on a plain thread of
// its own, recognitions on the blocking pool. Model's members guard themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/download.hpp"
#include "core/engine.hpp"
#include "core/voices.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace model {

using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;

// One model file: its name in the model folder, its name in the repository, its size (a round
// figure: it counts for progress, and a transfer that passes download::size_limit of it is
// stopped as corrupted) and its SHA-256 digest.
struct File {
  std::string local;
  std::string remote;
  uint64_t size = 0;
  std::string sha256;
};

// Where the files come from: the repository folder that holds them, the file table in
// download order, and the transfer limits. Tests point it at a server of their own.
struct Source {
  std::string base_url;
  std::vector<File> files;
  download::Options transfer;
  // Where the speaker models come from, when not from their published repositories: a table of
  // one's own has a row for each (without an address for one it doesn't name).
  std::optional<std::vector<voices::Model>> speaker_models;

  uint64_t progress_total() const;  // the sum of the table's sizes
};

// The published Parakeet-TDT 0.6B v3 int8 conversion, pinned to one revision.
const Source& default_source();

// A file table of its own, for a mirror or a test server, read from a JSON file:
// {"base_url": "http://...", "files": [{"local", "remote", "size", "sha256"}, ...],
//  "speaker_models": [{"name", "remote", "size", "sha256"}, ...]}, the speaker models optional
// ("embedding", "segmentation"; one left out is not downloaded at all). The program takes one
// from the file named by MIVONA_MODEL_SOURCE. Every file keeps its digest check, so a table
// only says where verified files come from and which ones they are.
Result<Source> read_source(const std::filesystem::path& path);
inline constexpr uint64_t kProgressTotal = 670'434'000;  // default_source().progress_total()

struct ModelStatus {
  enum class State { missing, downloading, verifying, loading, ready, error };
  State state = State::missing;
  double progress = 0;  // downloading
  std::string message;  // error

  static ModelStatus missing() { return {State::missing, 0, {}}; }
  static ModelStatus downloading(double p) { return {State::downloading, p, {}}; }
  static ModelStatus verifying() { return {State::verifying, 0, {}}; }
  static ModelStatus loading() { return {State::loading, 0, {}}; }
  static ModelStatus ready() { return {State::ready, 0, {}}; }
  static ModelStatus error(std::string m) { return {State::error, 0, std::move(m)}; }

  Json to_json() const;
  bool operator==(const ModelStatus&) const = default;
};

// The shared state registered at set-up.
class Model {
 public:
  explicit Model(ModelStatus initial, Source source = default_source());

  ModelStatus status() const;
  const Source& source() const { return source_; }

  // Recognises 16 kHz mono samples, loading the recogniser first when none is loaded (a
  // failed load is tried again by the next call). One recognition at a time.
  Result<std::string> transcribe(platform::App& app, std::span<const float> samples);

  // Recognises an utterance that grows at its end while it is spoken, sent in pieces under a
  // key of the caller's choosing: `offset` counts the utterance's samples sent before
  // `samples`, and 0 starts it afresh (an empty piece at 0 only forgets the key). Keeps the
  // kGrowingUtterances utterances grown last, each at most kGrowingSamples long; a piece that
  // doesn't follow on from what is kept fails, and so does one that would make it too long.
  Result<std::string> transcribe_growing(platform::App& app, uint32_t key, uint32_t offset,
                                         std::span<const float> samples);
  static constexpr size_t kGrowingUtterances = 8;
  static constexpr size_t kGrowingSamples = 20 * 16'000;

  // The download-cancel flag (`cancel_download` sets it, every download clears it first).
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }

  // Warm-up threads still running (they end on their own; tests wait for them).
  int warm_ups_running() const { return warm_ups_.load(std::memory_order_acquire); }

 private:
  friend void set_status(platform::App&, ModelStatus);
  friend Status download(platform::App&);
  friend void warm_up(platform::App&);

  Source source_;
  std::mutex engine_mutex_;
  std::unique_ptr<engine::Engine> engine_;
  mutable std::mutex status_mutex_;
  ModelStatus status_;
  std::atomic<bool> cancel_{false};
  std::atomic<int> warm_ups_{0};
  std::mutex growing_mutex_;
  std::list<std::pair<uint32_t, std::vector<float>>> growing_;  // the latest grown first
};

// The model folder: data directory / "models" / "parakeet-tdt-0.6b-v3-int8" (not created).
Result<std::filesystem::path> dir(platform::App& app);
// True when every local name of the table exists in the folder (existence only).
bool complete(const std::filesystem::path& folder, const Source& source = default_source());
// The partial file of a final path: its extension followed by ".part".
std::filesystem::path part_path(const std::filesystem::path& final_path);
// A file's SHA-256 as 64 lowercase hexadecimal characters, read 1 MiB at a time.
Result<std::string> sha256(const std::filesystem::path& path);

// Makes sure a file in place is the one the table names: a digest already checked for this
// very file (same size and modification time) is taken from the folder's record, anything
// else is hashed. A mismatch deletes the file and fails with "{} is corrupted, please try
// again". `hashing` runs before a digest is computed.
Status verify_in_place(const std::filesystem::path& folder, const File& file,
                       const std::function<bool()>& cancelled = {}, const std::function<void()>& hashing = {});

// The current status as its tagged JSON; {"state": "missing"} before set-up registered Model.
Json status_json(platform::App& app);

// Stores the status and emits event `model` to every window.
void set_status(platform::App& app, ModelStatus status);

// Starts the warm-up thread: loading, one second of silence through the recogniser, then the
// speaker models and ready (or error "Couldn't load the speech model: ...").
void warm_up(platform::App& app);

// The body of `download_model`: fetches and verifies every missing file, then warms up.
Status download(platform::App& app);

// The set-up step's model check: registers Model with missing or loading (and the speaker
// models' catalog when the source names one) and starts the warm-up when the files are
// complete.
void check(platform::App& app, Source source = default_source());

// `download_model`, `cancel_download` and `transcribe`.
void register_commands(commands::Table& table);

}  // namespace model
