// pmusers.dll of the reference host kit: the fax application's user
// directory, answered from "users.txt" beside the library.
#include <type_traits>

#include "hostkit/kit_env.h"
#include "hostkit/kit_export.h"
#include "hostkit/users_list.h"

PM_KIT_EXPORT int32_t PM_HOSTAPI GetEmailIDByName(const char* address);

static_assert(std::is_same_v<decltype(&GetEmailIDByName), pm::hostlibs::GetEmailIDByNameFn>);

PM_KIT_EXPORT int32_t PM_HOSTAPI GetEmailIDByName(const char* address) {
  // Nothing may escape into the caller, which knows no C++ exceptions.
  try {
    static pm::hostkit::UserDirectory directory(
        pm::hostkit::ModuleDirectoryOf(reinterpret_cast<const void*>(&GetEmailIDByName)) + "users.txt");
    if (!address) return -1;
    return directory.Find(address);
  } catch (...) {
    // No exception may cross the library's C boundary, and the answer is
    // all the caller reads: this one is its safe default.
    return -1;
  }
}
