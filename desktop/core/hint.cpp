#include "core/hint.hpp"

namespace hint {

void start(platform::App&) {}

}  // namespace hint
