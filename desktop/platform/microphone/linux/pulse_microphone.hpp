// The default microphone through the PulseAudio client API (served by PipeWire as well):
// the server's default source, read at its own rate and channel count.
#pragma once

#include <memory>
#include <string>

#include "platform/microphone/microphone.hpp"

namespace platform::microphone::pulse {

std::shared_ptr<Host> host(std::string application_name = "Mivona");

}  // namespace platform::microphone::pulse
