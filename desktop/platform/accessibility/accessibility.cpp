#include "platform/accessibility/accessibility.hpp"

#include "platform/installed.hpp"

namespace platform {
namespace {
Installed<Accessibility> g_accessibility;
}  // namespace

std::shared_ptr<Accessibility> accessibility() { return g_accessibility.get(); }

void install_accessibility(std::shared_ptr<Accessibility> facility) { g_accessibility.set(std::move(facility)); }

}  // namespace platform
