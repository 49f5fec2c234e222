// pmf32.dll of the reference host kit, the fax application's engine library:
// the single-instance test, the Windows version class and the decoding of
// stored passwords.
#include <cstring>
#include <type_traits>

#include "hostkit/kit_env.h"
#include "hostkit/kit_export.h"
#include "hostkit/password_box.h"
#include "hostkit/process_match.h"
#include "platform/object_namespace.h"

PM_KIT_EXPORT int32_t PM_HOSTAPI TestProcessExec(int32_t mode, const char* executable_name);
PM_KIT_EXPORT int32_t PM_HOSTAPI GetVerEx();
PM_KIT_EXPORT int32_t PM_HOSTAPI EnumRasEntries(int32_t mode, int32_t zero, char* stored, char* clear);

static_assert(std::is_same_v<decltype(&TestProcessExec), pm::hostlibs::TestProcessExecFn>);
static_assert(std::is_same_v<decltype(&GetVerEx), pm::hostlibs::GetVerExFn>);
static_assert(std::is_same_v<decltype(&EnumRasEntries), pm::hostlibs::EnumRasEntriesFn>);

namespace {

// A process that loads the engine is one of its namespace's, as the
// single-instance test of a namespace counts them (Windows holds a mark).
[[maybe_unused]] const bool kNamespaceMarked = (pm::platform::MarkNamespaceMember(), true);

// The callers' buffers: 140 bytes for the stored text, 40 for the clear one.
constexpr size_t kStoredBuffer = 140;
constexpr size_t kClearBuffer = 40;

}  // namespace

// Mode 1: not 0 when a process of that executable name other than the
// calling one runs. Other modes: 0.
PM_KIT_EXPORT int32_t PM_HOSTAPI TestProcessExec(int32_t mode, const char* executable_name) {
  try {
    if (mode != 1 || !executable_name) return 0;
    static pm::hostkit::InstanceFinder finder;
    return finder.OtherRuns(executable_name, pm::hostkit::CurrentProcessId()) ? 1 : 0;
  } catch (...) {
    // No exception may cross the library's C boundary, and the answer is
    // all the caller reads: this one is its safe default.
    return 0;
  }
}

// The version class: 0 Win32s, 1 Windows 95/98/Me, 2 Windows NT 3.x and 4.0,
// 3 Windows NT 5.0 (2000) and every later version, which have the global
// kernel-object namespace. POSIX systems report 3.
PM_KIT_EXPORT int32_t PM_HOSTAPI GetVerEx() {
  try {
    return pm::hostkit::VersionClass();
  } catch (...) {
    // No exception may cross the library's C boundary, and the answer is
    // all the caller reads: this one is its safe default.
    return 3;
  }
}

// Mode 2: the clear password of the stored text in `stored` (read up to its
// NUL, at most 139 characters) into `clear`, NUL-terminated, at most 39
// characters; `clear` is empty on any failure. Returns 1 when a password was
// decoded, else 0. Other modes touch nothing and return 0.
PM_KIT_EXPORT int32_t PM_HOSTAPI EnumRasEntries(int32_t mode, int32_t /*zero*/, char* stored, char* clear) {
  if (mode != 2 || !clear) return 0;
  clear[0] = '\0';
  if (!stored) return 0;
  try {
    const void* nul = std::memchr(stored, '\0', kStoredBuffer - 1);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - stored) : kStoredBuffer - 1;
    const auto password = pm::hostkit::OpenStoredPassword(
        pm::hostkit::ModuleDirectoryOf(reinterpret_cast<const void*>(&EnumRasEntries)),
        std::string_view(stored, length));
    if (!password || password->size() >= kClearBuffer) return 0;
    std::memcpy(clear, password->data(), password->size());
    clear[password->size()] = '\0';
    return 1;
  } catch (...) {
    // No exception may cross the library's C boundary, and the answer is
    // all the caller reads: this one is its safe default.
    clear[0] = '\0';
    return 0;
  }
}
