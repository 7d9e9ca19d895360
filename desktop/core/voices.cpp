/*
 * Hands the speaker models to the page as bytes and fetches the ones that aren't on disk. model
 * looks a name up in the catalog, reads the file and compares its digest with the table on every
 * call; if the file is absent or differs, it calls ensure and returns an error at once instead of
 * waiting. ensure collects the missing files and starts one background task, which runs download
 * for each. DOWNLOADING is the state they share and allows a single such task at a time.
 */
#include "core/voices.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/commands.hpp"

namespace voices {
namespace fs = std::filesystem;

// Each row gives the name callers ask for, the path below the models directory, the source address
// and the SHA-256 of the file. The addresses name a fixed revision, so address and digest have to
// be changed together; with a new digest alone, files already on disk would be deleted and every
// download refused.
const std::vector<Model> MODELS = {
    {"embedding", "wespeaker-resnet34/embedding.onnx",
     "https://huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/"
     "f0c48c298fd835726c27956a5d617bad7115627e/voxceleb_resnet34_LM.onnx",
     "7bb2f06e9df17cdf1ef14ee8a15ab08ed28e8d0ef5054ee135741560df2ec068"},
    {"segmentation", "pyannote-segmentation-3.0/model.onnx",
     "https://huggingface.co/onnx-community/pyannote-segmentation-3.0/resolve/"
     "733a93b6473d019a773298e08cefa686894b1854/onnx/model.onnx",
     "057ee564753071c0b09b5b611648b50ac188d50846bff5f01e9f7bbf1591ea25"},
};

namespace {

std::atomic<bool> DOWNLOADING{false};

// A speaker model of unknown size is still bounded: the published ones are tens of megabytes.
constexpr uint64_t kUnknownSizeLimit = uint64_t{256} << 20;

auto logger() {
  static auto l = mivona::log::target("voices");
  return l;
}

// A Catalog registered as app state replaces the built-in table entirely, transfer options
// included; the two are not merged.
Catalog catalog(platform::App& app) {
  if (const Catalog* c = app.try_state<Catalog>()) return *c;
  return Catalog{MODELS, {}};
}

// A model table of one's own that leaves a speaker model out: it is not fetched from the
// published repository behind the mirror's back.
Error no_source(std::string_view name) {
  return mivona::err("the model table in MIVONA_MODEL_SOURCE names no {} model", name);
}

Result<platform::Bytes> read_file(const fs::path& file) {
  // A speaker model is a few tens of megabytes.
  auto text = mivona::files::read_all(file, size_t{256} << 20);
  if (!text) return std::move(text).error().context(fmt::format("couldn't read {}", file.string()));
  return platform::Bytes(text->begin(), text->end());
}

}  // namespace

bool downloading() { return DOWNLOADING.load(std::memory_order_acquire); }

Result<fs::path> path(platform::App& app, std::string_view relative) {
  fs::path data = app.paths().data_dir;
  if (data.empty()) return Error("the application data directory is unknown");
  return data / "models" / fs::path(relative);
}

Result<platform::Bytes> model(platform::App& app, std::string_view name) {
  const Catalog cat = catalog(app);
  const Model* row = nullptr;
  for (const auto& m : cat.models) {
    if (m.name == name) row = &m;
  }
  if (!row) return mivona::err("there's no {} model", name);
  auto file = path(app, row->path);
  if (!file) return std::move(file).error();
  std::error_code ec;
  // A failed check also gives false here, so a file that can't be examined is treated as missing.
  // ensure only starts the transfer, and the caller has to ask again later.
  if (!fs::exists(*file, ec)) {
    if (row->url.empty()) return no_source(name);
    ensure(app);
    return mivona::err("the {} model isn't downloaded yet", name);
  }
  auto bytes = read_file(*file);
  if (!bytes) return bytes;
  // A file that is not the one the table names is never handed to the page: it goes, and a
  // fresh copy is fetched.
  if (download::sha256_hex(*bytes) != row->sha256) {
    logger()->warn("the {} model on disk doesn't match its digest; downloading it again", name);
    // The file has to go before ensure is called, because ensure skips every path that exists and
    // would fetch nothing.
    fs::remove(*file, ec);
    if (ec) return Error::from_errno(ec.value(), fmt::format("couldn't delete {}", file->string()));
    if (row->url.empty()) return no_source(name);
    ensure(app);
    return mivona::err("the {} model isn't downloaded yet", name);
  }
  return bytes;
}

void ensure(platform::App& app) {
  const Catalog cat = catalog(app);
  std::vector<std::pair<Model, fs::path>> missing;
  for (const auto& m : cat.models) {
    auto file = path(app, m.path);
    if (!file) continue;
    std::error_code ec;
    if (fs::exists(*file, ec)) continue;
    if (m.url.empty()) {
      logger()->warn("couldn't download the {} model: {}", m.name, no_source(m.name).full());
      continue;
    }
    missing.emplace_back(m, *file);
  }
  if (missing.empty()) return;
  // exchange claims the flag in one step, so of two threads arriving together only one starts a
  // task. The other's list is dropped, not queued; a file still missing later needs another call.
  if (DOWNLOADING.exchange(true, std::memory_order_acq_rel)) return;
  // The list and options are moved or copied into the task, which may outlive this call and its
  // local catalog.
  app.runtime().spawn([missing = std::move(missing), transfer = cat.transfer] {
    for (const auto& [row, file] : missing) {
      // A failed model is logged and the loop goes on, so one bad source doesn't hold back the
      // others.
      if (Status s = download(row, file, transfer)) {
        logger()->info("downloaded the {} model", row.name);
      } else {
        logger()->warn("couldn't download the {} model: {}", row.name, s.error().full());
      }
    }
    DOWNLOADING.store(false, std::memory_order_release);
  });
}

Status download(const Model& row, const fs::path& file, const download::Options& transfer) {
  if (row.url.empty()) return no_source(row.name);
  const Error corrupted("the download was corrupted");
  const uint64_t limit = row.size ? download::size_limit(row.size) : kUnknownSizeLimit;
  std::vector<uint8_t> body;
  download::Stream stream;
  stream.on_data = [&](std::span<const uint8_t> chunk) -> Status {
    // Tested before the chunk is stored, so body never grows past the limit. With no size in the
    // row that is 268,435,456 bytes: 268,435,000 held plus a chunk of 1,000 ends the transfer.
    if (body.size() + chunk.size() > limit) return corrupted;
    body.insert(body.end(), chunk.begin(), chunk.end());
    return {};
  };
  auto status = download::get(row.url, 0, transfer, stream);
  if (!status) return std::move(status).error();
  // Comes before the digest test, so a server's error page is reported by its status and not as a
  // corrupted download.
  if (*status < 200 || *status >= 300) return Error(download::status_error(*status, row.url));
  if (download::sha256_hex(body) != row.sha256) return corrupted;

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error::from_errno(ec.value(), fmt::format("couldn't create {}", file.parent_path().string()));
  std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  // Written only after the digest matched, and atomically: model and ensure take a file's
  // existence as a finished download, so a partial file must not appear under this name.
  if (auto st = mivona::files::write_atomic(file, bytes, 0644); !st)
    return std::move(st).error().context(fmt::format("couldn't write {}", file.string()));
  return {};
}

void register_commands(commands::Table& table) {
  table.add({"get_voice_model", {"engine"}, commands::Runs::sync, [](commands::Call& c) {
               COMMAND_ARG(std::string, name, c, "name");
               // A missing model gives the page an error while the download goes on in the
               // background, so the page has to repeat the command to get the bytes.
               auto bytes = model(c.app(), name);
               if (!bytes) return commands::Reply::error(bytes.error(), commands::ErrorForm::full);
               return commands::Reply::bytes(std::move(*bytes));
             }});
}

}  // namespace voices
