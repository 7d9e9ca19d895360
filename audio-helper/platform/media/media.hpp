// Media files as the audio helper reads and writes them: the first audio track of a media
// file, decoded and converted to 16 kHz mono 16-bit samples, and an AAC writer for mono float
// samples into an already opened file.
// Linux back end: the FFmpeg libraries (platform/media/ffmpeg). Fake: platform/media/fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace helper::platform::media {

// The decoded first audio track of a file.
class Track {
 public:
  virtual ~Track() = default;
  // Up to `max` samples (16 kHz, mono) into `out`; 0 at the end of the track. Fails when the
  // file can't be read or decoded any further.
  virtual mivona::Result<size_t> read(int16_t* out, size_t max) = 0;
};

// An AAC writer. The container follows the path's extension (MPEG-4 audio for ".m4a").
class AacWriter {
 public:
  virtual ~AacWriter() = default;
  virtual mivona::Status write(const float* samples, size_t count) = 0;
  // Flushes the encoder and completes the file.
  virtual mivona::Status finish() = 0;
};

class Media {
 public:
  virtual ~Media() = default;
  // Opens `path` as a local file and picks its first audio track. Null when the file is not a
  // media file of an accepted format or holds no audio track; fails when it can't be read.
  virtual mivona::Result<std::unique_ptr<Track>> open_track(const std::string& path) = 0;
  // An AAC writer (mono, `sample_rate`, `bit_rate` bit/s) into the open file `fd`, which it
  // takes over; `path` picks the container.
  virtual mivona::Result<std::unique_ptr<AacWriter>> create_aac(int fd, const std::string& path,
                                                                uint32_t sample_rate, uint32_t bit_rate) = 0;
};

}  // namespace helper::platform::media
