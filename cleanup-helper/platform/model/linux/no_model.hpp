// The model on this Linux system: there is no on-device language model here, so the model
// reports itself unavailable (this computer can't run it) and every call fails with the
// same reason, as on a machine that lacks the model.
#pragma once

#include <memory>

#include "platform/model/model.hpp"

namespace cleanup_helper::model {

std::unique_ptr<Model> system_model();

}  // namespace cleanup_helper::model
