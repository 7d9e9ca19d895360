/*
 * Fills Facilities by position, so the values must keep the order of its fields: sound, media,
 * clock.
 */
#include "audio-helper/platform/facilities.hpp"
#include "audio-helper/platform/media/ffmpeg/ffmpeg_media.hpp"
#include "audio-helper/platform/sound/pulse/pulse_sound.hpp"

namespace helper::platform {

Facilities linux_facilities() {
  return Facilities{sound::pulse::server(), media::ffmpeg::media(), mivona::Clock::system()};
}

}  // namespace helper::platform
