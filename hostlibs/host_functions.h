// Signatures of the fax application's library functions, as the libraries
// export them. All texts are NUL-terminated ANSI strings, all numbers 32-bit.
// 32-bit Windows builds use stdcall; x86-64 has one calling convention.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define PM_HOSTAPI __stdcall
#else
#define PM_HOSTAPI
#endif

namespace pm::hostlibs {

// pmf32.dll: not 0 when another process of that executable runs (mode 1).
using TestProcessExecFn = int32_t(PM_HOSTAPI*)(int32_t mode, const char* executable_name);
// pmf32.dll: the Windows version class; 3 or more has a global namespace.
using GetVerExFn = int32_t(PM_HOSTAPI*)();
// pmf32.dll, mode 2: turns the stored POP3 password (140-byte buffer) into the
// clear one (40-byte buffer, NUL-terminated, at most 39 characters).
using EnumRasEntriesFn = int32_t(PM_HOSTAPI*)(int32_t mode, int32_t zero, char* stored, char* clear);
// pmcommon.dll: error e-mail to the sender; reason 3 (no allowed attachment)
// or 5 (files of a disallowed type, named in `detail`, joined with "*").
using SendErrorEmailToSenderFn = int32_t(PM_HOSTAPI*)(const char* sender, int32_t reason,
                                                      const char* detail);
// pmusers.dll: 0 or more for a user's address, negative otherwise.
using GetEmailIDByNameFn = int32_t(PM_HOSTAPI*)(const char* address);

}  // namespace pm::hostlibs
