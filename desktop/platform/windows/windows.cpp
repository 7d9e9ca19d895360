#include "platform/windows/windows.hpp"

#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<Windows> g_windows;
}  // namespace

std::shared_ptr<Windows> windows() {
  std::lock_guard lock(g_mutex);
  return g_windows;
}

void install_windows(std::shared_ptr<Windows> facility) {
  std::lock_guard lock(g_mutex);
  g_windows = std::move(facility);
}

}  // namespace platform
