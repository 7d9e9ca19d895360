#include "platform/windows/fake/fake_windows.hpp"
