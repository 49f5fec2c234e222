// The standard streams as the operator sees them.
#pragma once

namespace pm::platform {

// True when standard error is a terminal (POSIX isatty; Windows a console
// handle), so that a person is there to read what a program prints on it.
bool StandardErrorIsTerminal();

}  // namespace pm::platform
