// The standard streams as the operator sees them.
#pragma once

namespace pm::platform {

// True when standard error is a terminal (POSIX isatty; Windows a console
// handle), so that a person is there to read what a program prints on it.
bool StandardErrorIsTerminal();

// Windows: a GUI-subsystem program (pmsmtp, mailpull) gets no console of its
// own. Started from a console window, its standard output and error that
// are not redirected then go to that console, so that an operator sees what
// it prints there; started by the fax application or the Task Scheduler it
// stays windowless. Call first in main(). POSIX: nothing to do.
void UseParentConsole();

}  // namespace pm::platform
