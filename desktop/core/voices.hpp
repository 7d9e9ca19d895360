// The two speaker models that the engine page runs to tell voices apart: a speaker-embedding
// model (WeSpeaker ResNet34) and a speaker-segmentation model (pyannote segmentation 3.0).
// They live in the model store ("models" in the application data directory), are fetched in
// the background when missing, checked by SHA-256 before they are put in place and again
// before they are served, and handed to the engine page as bytes (`get_voice_model`).
//
// Threads: `ensure` from any thread (warm-up, recordings, the command); the download task
// runs on the task runtime, at most one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/download.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace voices {

using mivona::Error;
using mivona::Result;
using mivona::Status;

// One speaker model: its name, its path under the model store, its pinned download address
// (empty: it has no source and is never downloaded), its digest (64 lowercase hexadecimal
// characters) and its size in bytes when known (0: not known), which bounds its download.
struct Model {
  std::string name;
  std::string path;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

// The table in use and the transfer limits. Without a Catalog registered with the
// application the published models are used; a model table of one's own registers the one it
// names (model::check), and tests register one of their own.
struct Catalog {
  std::vector<Model> models;
  download::Options transfer;
};

// The published models, pinned to one revision each: "embedding" then "segmentation".
extern const std::vector<Model> MODELS;

// The model store joined with a path under it.
Result<std::filesystem::path> path(platform::App& app, std::string_view relative);

// The bytes of the model called `name` (exact, case-sensitive). Errors: "there's no {} model",
// "the {} model isn't downloaded yet" (a download is then started), the model table naming no
// source for it, and read failures.
Result<platform::Bytes> model(platform::App& app, std::string_view name);

// Starts one background download of the missing models unless one is running; returns at once.
void ensure(platform::App& app);

// Fetches one model whole into memory, checks its digest ("the download was corrupted", also
// as soon as the body passes its size), and only then writes it to its partial file and moves
// it into place.
Status download(const Model& row, const std::filesystem::path& file, const download::Options& transfer);

// True while a download task runs.
bool downloading();

// `get_voice_model`.
void register_commands(commands::Table& table);

}  // namespace voices
