/*
 * Keeps the installed window list for the program: install_windows() sets it, windows() returns a
 * shared pointer.
 */
#include "platform/windows/windows.hpp"

#include "platform/installed.hpp"

namespace platform {
namespace {
Installed<Windows> g_windows;
}  // namespace

std::shared_ptr<Windows> windows() { return g_windows.get(); }

void install_windows(std::shared_ptr<Windows> facility) { g_windows.set(std::move(facility)); }

}  // namespace platform
