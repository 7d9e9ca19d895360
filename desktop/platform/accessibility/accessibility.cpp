#include "platform/accessibility/accessibility.hpp"

#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<Accessibility> g_accessibility;
}  // namespace

std::shared_ptr<Accessibility> accessibility() {
  std::lock_guard lock(g_mutex);
  return g_accessibility;
}

void install_accessibility(std::shared_ptr<Accessibility> facility) {
  std::lock_guard lock(g_mutex);
  g_accessibility = std::move(facility);
}

}  // namespace platform
