#include "core/source.hpp"

namespace source {

void warm() {}

}  // namespace source
