#include "core/meeting.hpp"

namespace meeting {

void start(platform::App&) {}

}  // namespace meeting
