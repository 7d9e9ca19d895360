// The sound server through PulseAudio's client library (PipeWire serves the same protocol).
#pragma once

#include <memory>

#include "audio-helper/platform/sound/sound.hpp"

namespace helper::platform::sound::pulse {

std::shared_ptr<Server> server();

}  // namespace helper::platform::sound::pulse
