#include "core/indicator.hpp"

namespace indicator {

std::atomic<bool> LIVE{false};

void init(App&) {}

void show(App&) {}

void update(App&, const dictation::Status&) {}

void anchor_to_line(App&, const platform::Rect&) {}

}  // namespace indicator
