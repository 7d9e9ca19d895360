/*
 * Copies 16-bit samples from a media track to a WAV writer, one buffer at a time, until a read
 * returns zero. The track is opened before the output is created, so an input that can't be opened
 * leaves an existing output file in place.
 */
#include "audio-helper/decode.hpp"

#include <vector>

#include "audio-helper/io.hpp"
#include "base/wav.hpp"

namespace helper::decode {

mivona::Status decode(platform::media::Media& media, const std::string& input, const std::string& output) {
  auto track = media.open_track(input);
  if (!track) return mivona::err("couldn't read {}: {}", input, track.error().full());
  // Opening can succeed and still yield a null track, which means there is no audio to read.
  if (!*track) return mivona::err("no audio track in {}", input);

  auto fd = io::create_fresh(output);
  auto writer = fd ? mivona::wav::Writer::adopt(*fd) : mivona::Result<std::unique_ptr<mivona::wav::Writer>>(std::move(fd).error());
  if (!writer) return mivona::err("couldn't create WAV writer: {}", writer.error().full());

  std::vector<int16_t> buffer(16384);
  uint64_t samples = 0;
  for (;;) {
    auto n = (*track)->read(buffer.data(), buffer.size());
    if (!n) return mivona::err("couldn't decode {}: {}", input, n.error().full());
    if (*n == 0) break;
    samples += *n;
    // Counted before the write, so the block that crosses the limit is not written: 1,382,400,000
    // samples pass, one more fails.
    if (samples > kMaxSamples)
      return mivona::err("couldn't decode {}: its audio runs past {} hours", input, kMaxSamples / 16000 / 3600);
    if (auto w = (*writer)->write(std::span<const int16_t>(buffer.data(), *n)); !w)
      return mivona::err("couldn't write {}: {}", output, w.error().full());
  }
  if (auto f = (*writer)->finish(/*durable=*/true); !f) return mivona::err("couldn't finish WAV: {}", f.error().full());
  if (samples == 0) return mivona::err("no audio in {}: its audio track is empty", input);
  return {};
}

}  // namespace helper::decode
