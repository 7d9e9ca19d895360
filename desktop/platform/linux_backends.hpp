// The Linux list: every desktop facility's Linux back end, installed in the application's
// facility record (platform/facilities.hpp). Called once on the main thread when the toolkit
// is up (the run loop's ready event), before the set-up runs.
#pragma once

#include "platform/app/app.hpp"
#include "platform/app/app_config.hpp"

namespace platform {

void install_linux_backends(App& app, const AppConfig& config);

}  // namespace platform
