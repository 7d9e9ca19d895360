// The `export` verb: mono WAV tracks of one recording mixed into one mono AAC file at
// 32,000 bit/s and the tracks' sample rate.
//
// The mix is the plain sum of the tracks, limited to -1..1, in blocks of 16,384 frames; a
// track that has ended adds nothing, so the output is as long as the longest track. Every
// track must be mono and share the first one's rate. A track that can't be read to its end
// fails the export: leaving it out would shift the others against it.
//
// Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio-helper/platform/facilities.hpp"

namespace helper::mix {

constexpr size_t kBlockFrames = 16384;
constexpr uint32_t kBitRate = 32000;

// One input track as the mix reads it.
class Input {
 public:
  virtual ~Input() = default;
  // Up to `count` mono samples; 0 at the end.
  virtual mivona::Result<size_t> read(float* out, size_t count) = 0;
};

// Where the mix goes.
class Output {
 public:
  virtual ~Output() = default;
  virtual mivona::Status write(const float* samples, size_t count) = 0;
};

// Mixes `inputs` (named by `paths` in errors) into `output` (named `output_path`) block by
// block. Fails with "couldn't read <path>: <reason>" or "couldn't write <output_path>: <reason>".
mivona::Status mix(std::vector<std::unique_ptr<Input>>& inputs, const std::vector<std::string>& paths,
                   Output& output, const std::string& output_path);

// The whole verb; the error's outer message is the failure line's.
mivona::Status export_tracks(platform::media::Media& media, const std::string& output,
                             const std::vector<std::string>& inputs);

}  // namespace helper::mix
