// Media files through the FFmpeg libraries (libavformat, libavcodec, libswresample).
#pragma once

#include <memory>

#include "audio-helper/platform/media/media.hpp"

namespace helper::platform::media::ffmpeg {

std::shared_ptr<Media> media();

// The demuxers `open_track` accepts: the audio and video containers that people import.
// Playlists, concatenation scripts and other formats that name further files or addresses
// are not among them.
extern const char* const kDemuxers;

}  // namespace helper::platform::media::ffmpeg
