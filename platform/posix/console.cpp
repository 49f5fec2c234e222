#include "platform/console.h"

#include <unistd.h>

namespace pm::platform {

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void UseParentConsole() {}

}  // namespace pm::platform
