// The stored form of a password (the POP3 mailbox's, the TLS key's pass
// phrase) turned into the clear one by the engine library, as both programs
// do it.
#pragma once

#include <string>
#include <string_view>

#include "hostlibs/host_functions.h"

namespace pm::hostlibs {

// The clear password for the stored form `stored` (cut to 139 characters),
// decoded by the engine library's EnumRasEntries in mode 2. Empty when the
// stored text is empty or the entry point is absent. Never throws.
std::string DecodePassword(std::string_view stored, EnumRasEntriesFn enum_ras_entries);

}  // namespace pm::hostlibs
