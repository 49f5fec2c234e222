// Export marker for the functions of the kit's libraries. Everything else in
// the kit is built with hidden visibility, so a library exports exactly the
// functions of the fax application's interface, undecorated (extern "C").
#pragma once

#include "hostlibs/host_functions.h"

#if defined(_WIN32)
#define PM_KIT_EXPORT extern "C" __declspec(dllexport)
#else
#define PM_KIT_EXPORT extern "C" __attribute__((visibility("default")))
#endif
