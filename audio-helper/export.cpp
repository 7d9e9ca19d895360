/*
 * Sums mono tracks and hands the result to an encoder block by block. export_tracks opens and
 * checks all the inputs before it creates the output, so a missing or mismatched track leaves the
 * old output file alone. It then wraps the readers and the AAC writer in the Input and Output
 * interfaces, runs mix over them, and finishes the writer only if mix succeeded. mix itself opens
 * no files and uses the paths just for error messages.
 */
#include "audio-helper/export.hpp"

#include <unistd.h>

#include <algorithm>

#include "audio-helper/io.hpp"
#include "base/wav.hpp"

namespace helper::mix {

using mivona::Error;

namespace {

class WavInput : public Input {
 public:
  explicit WavInput(std::unique_ptr<mivona::wav::Reader> reader) : reader_(std::move(reader)) {}
  mivona::Result<size_t> read(float* out, size_t count) override { return reader_->read(out, count); }

 private:
  std::unique_ptr<mivona::wav::Reader> reader_;
};

// Borrows the writer instead of owning it, so export_tracks can still call finish() on it after
// the mix.
class AacOutput : public Output {
 public:
  explicit AacOutput(platform::media::AacWriter& writer) : writer_(writer) {}
  mivona::Status write(const float* samples, size_t count) override { return writer_.write(samples, count); }

 private:
  platform::media::AacWriter& writer_;
};

}  // namespace

mivona::Status mix(std::vector<std::unique_ptr<Input>>& inputs, const std::vector<std::string>& paths,
                   Output& output, const std::string& output_path) {
  std::vector<float> sum(kBlockFrames);
  std::vector<float> block(kBlockFrames);
  std::vector<bool> ended(inputs.size(), false);
  for (;;) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    size_t length = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (ended[i]) continue;
      // A block is filled in full unless the track ends, so the tracks stay aligned whatever
      // sizes the reads come back in.
      size_t got = 0;
      while (got < kBlockFrames) {
        auto n = inputs[i]->read(block.data() + got, kBlockFrames - got);
        if (!n) return mivona::err("couldn't read {}: {}", paths[i], n.error().full());
        if (*n == 0) {
          ended[i] = true;
          break;
        }
        got += *n;
      }
      // Only the first `got` samples count: the rest of `block` may still hold samples from an
      // earlier read, even another track's.
      for (size_t k = 0; k < got; ++k) sum[k] += block[k];
      length = std::max(length, got);
    }
    // No track gave a sample, so all have ended. A track of exactly 16,384 frames fills the first
    // block without showing its end, and the second pass finds it here.
    if (length == 0) return {};
    // Limiting waits until all tracks are added: 0.8 + 0.7 - 0.6 gives 0.9, while limiting after
    // each addition would give 0.4.
    for (size_t k = 0; k < length; ++k) sum[k] = std::clamp(sum[k], -1.0f, 1.0f);
    if (auto w = output.write(sum.data(), length); !w)
      return mivona::err("couldn't write {}: {}", output_path, w.error().full());
  }
}

// Needs at least one path, since the first reader's sample rate is the reference for the others
// and for the encoder.
mivona::Status export_tracks(platform::media::Media& media, const std::string& output,
                             const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<mivona::wav::Reader>> readers;
  for (const auto& path : paths) {
    auto fd = io::open_input(path);
    auto r = fd ? mivona::wav::Reader::adopt(*fd) : mivona::Result<std::unique_ptr<mivona::wav::Reader>>(std::move(fd).error());
    if (!r) return mivona::err("couldn't read {}: {}", path, r.error().full());
    readers.push_back(std::move(*r));
  }
  for (const auto& r : readers)
    if (r->format().channels != 1) return Error("expected mono WAVs");
  for (const auto& r : readers)
    if (r->format().sample_rate != readers.front()->format().sample_rate)
      return Error("tracks have different sample rates");

  auto fd = io::create_fresh(output);
  if (!fd) return mivona::err("couldn't create {}: {}", output, fd.error().full());
  auto writer = media.create_aac(*fd, output, readers.front()->format().sample_rate, kBitRate);
  if (!writer) return mivona::err("couldn't create {}: {}", output, writer.error().full());

  std::vector<std::unique_ptr<Input>> inputs;
  // The readers are moved out here, so their formats must be read before this point.
  for (auto& r : readers) inputs.push_back(std::make_unique<WavInput>(std::move(r)));
  AacOutput sink(**writer);
  if (auto m = mix(inputs, paths, sink, output); !m) return m;
  if (auto f = (*writer)->finish(); !f) return mivona::err("couldn't write {}: {}", output, f.error().full());
  return {};
}

}  // namespace helper::mix
