// The `decode` verb: the first audio track of a media file as a WAV file of 16-bit samples,
// mono, 16,000 per second, written as fast as the file decodes.
//
// The input is opened as a local file of an accepted media format only (see the media back
// end); the output replaces any file at its path. A file that can't be read to its end fails:
// a truncated WAV is never passed off as the whole track. So does a track that decodes to no
// samples at all, one longer than kMaxSamples, and one whose sample rate is implausible.
//
// Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "audio-helper/platform/facilities.hpp"

namespace helper::decode {

// The most audio one decode writes: 24 hours at 16 kHz (2.8 GB of WAV, under the format's
// 4 GiB). A file that decodes to more fails instead of filling the disk: the output is bounded
// in samples, whatever the time the caller allows for decoding.
inline constexpr uint64_t kMaxSamples = uint64_t(24) * 3600 * 16000;

// Decodes `input` into `output`; the error's outer message is the failure line's.
mivona::Status decode(platform::media::Media& media, const std::string& input, const std::string& output);

}  // namespace helper::decode
