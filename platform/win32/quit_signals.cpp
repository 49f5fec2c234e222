#include "platform/quit_signals.h"

#include <csignal>

namespace pm::platform {

std::vector<int> QuitSignals() { return {SIGINT, SIGTERM}; }

}  // namespace pm::platform
