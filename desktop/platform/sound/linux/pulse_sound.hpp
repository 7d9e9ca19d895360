// System sounds from the freedesktop sound theme (sound-theme-freedesktop), decoded with
// libsndfile and played on the sound server's default sink. The program's own sound names
// map to theme sounds of the same character:
//   "Tink"  (first audio of a dictation) -> audio-volume-change (a short tick)
//   "Pop"   (dictation finished or cancelled) -> message
//   "Basso" (failure) -> dialog-error
// Any other name is looked up as a theme sound of that name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound/sound.hpp"

namespace platform::sound::pulse {

// The theme file a name plays, searched in $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::filesystem::path theme_file(std::string_view name);

std::shared_ptr<Player> player(std::string application_name = "Mivona");

}  // namespace platform::sound::pulse
