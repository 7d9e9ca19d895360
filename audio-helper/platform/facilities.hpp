// The one record of what the audio helper takes from the system: the sound server, media files
// and the clock. The program fills it with the Linux back ends (platform/linux_backends.cpp);
// tests fill it with fakes.
#pragma once

#include <memory>

#include "base/clock.hpp"
#include "audio-helper/platform/media/media.hpp"
#include "audio-helper/platform/sound/sound.hpp"

namespace helper::platform {

struct Facilities {
  std::shared_ptr<sound::Server> sound;
  std::shared_ptr<media::Media> media;
  std::shared_ptr<mivona::Clock> clock;
};

// PulseAudio, FFmpeg and the system clock.
Facilities linux_facilities();

}  // namespace helper::platform
