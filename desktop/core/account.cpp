#include "core/account.hpp"

namespace account {

void start(platform::App&) {}

}  // namespace account
