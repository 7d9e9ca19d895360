#include "core/analytics.hpp"

#include "base/log.hpp"

namespace analytics {

std::atomic<bool> SHARING{false};

void start(platform::App&) {}

void send(std::string_view event, const mivona::Json& properties) {
  mivona::log::target("analytics")
      ->debug("analytics: {} {} not sent (nothing sends usage events here yet)", event, properties.dump());
}

}  // namespace analytics
