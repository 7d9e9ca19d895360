// Media files in memory: tests say what each path holds (samples in chunks, then an end or a
// read error) and read back what was encoded.
#pragma once

#include <map>
#include <optional>

#include "audio-helper/platform/media/media.hpp"

namespace helper::platform::media::fake {

struct FakeFile {
  bool readable = true;                     // false: opening fails
  bool has_audio = true;                    // false: not media, or no audio track
  std::vector<std::vector<int16_t>> chunks;  // what successive reads return
  std::optional<std::string> error_after;   // a read error once the chunks are read
};

// What an AAC writer was given.
struct Encoded {
  uint32_t sample_rate = 0;
  uint32_t bit_rate = 0;
  std::vector<float> samples;
  bool finished = false;
};

class FakeMedia : public Media {
 public:
  std::map<std::string, FakeFile> files;
  std::map<std::string, Encoded> encoded;      // by output path
  std::optional<std::string> fail_writes_with;  // every AAC write fails with this

  mivona::Result<std::unique_ptr<Track>> open_track(const std::string& path) override;
  mivona::Result<std::unique_ptr<AacWriter>> create_aac(int fd, const std::string& path, uint32_t sample_rate,
                                                        uint32_t bit_rate) override;
};

}  // namespace helper::platform::media::fake
