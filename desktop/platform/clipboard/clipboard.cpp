#include "platform/clipboard/clipboard.hpp"

#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<Clipboard> g_clipboard;
}  // namespace

std::shared_ptr<Clipboard> clipboard() {
  std::lock_guard lock(g_mutex);
  return g_clipboard;
}

void install_clipboard(std::shared_ptr<Clipboard> facility) {
  std::lock_guard lock(g_mutex);
  g_clipboard = std::move(facility);
}

}  // namespace platform
