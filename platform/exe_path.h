// Where the running program lives.
#pragma once

#include <string>

namespace pm::platform {

// Full path of the running executable (GetModuleFileName / /proc/self/exe).
std::string ExecutablePath();

}  // namespace pm::platform
