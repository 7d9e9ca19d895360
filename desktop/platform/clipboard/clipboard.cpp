/*
 * Passes the clipboard given to install_clipboard() on to callers of clipboard() through one
 * shared holder, g_clipboard.
 */
#include "platform/clipboard/clipboard.hpp"

#include "platform/installed.hpp"

namespace platform {
namespace {
Installed<Clipboard> g_clipboard;
}  // namespace

std::shared_ptr<Clipboard> clipboard() { return g_clipboard.get(); }

void install_clipboard(std::shared_ptr<Clipboard> facility) { g_clipboard.set(std::move(facility)); }

}  // namespace platform
