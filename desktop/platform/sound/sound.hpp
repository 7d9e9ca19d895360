// System sounds by name ("Tink", "Pop", "Basso"): play() starts the sound and returns at
// once; the back end plays it to the end on a thread of its own. Linux back end: the
// freedesktop sound theme through PulseAudio (platform/sound/linux). Fake: records names.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace platform::sound {

class Player {
 public:
  virtual ~Player() = default;
  virtual mivona::Status play(std::string_view name) = 0;
};

}  // namespace platform::sound
