// How listening sockets are set up on this system.
#pragma once

namespace pm::platform {

// True on POSIX, where a listening socket must set SO_REUSEADDR to bind a
// port that still has connections in TIME_WAIT. False on Windows, where
// that option would let a second program bind a port already in use (and
// TIME_WAIT never blocks a bind).
extern const bool kListenersReuseAddress;

}  // namespace pm::platform
