// The `decode` verb: the first audio track of a media file as a WAV file of 16-bit samples,
// mono, 16,000 per second, written as fast as the file decodes.
//
// The input is opened as a local file of an accepted media format only (see the media back
// end); the output replaces any file at its path. A file that can't be read to its end fails:
// a truncated WAV is never passed off as the whole track.
//
// Main thread.
#pragma once

#include <string>

#include "audio-helper/platform/facilities.hpp"

namespace helper::decode {

// Decodes `input` into `output`; the error's outer message is the failure line's.
mivona::Status decode(platform::media::Media& media, const std::string& input, const std::string& output);

}  // namespace helper::decode
