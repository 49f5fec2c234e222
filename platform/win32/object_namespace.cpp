#include "platform/object_namespace.h"

#include <windows.h>

#include <mutex>
#include <set>

namespace pm::platform {

namespace {

// Longer names are not marked: a kernel object's name is bounded.
constexpr size_t kSpaceLimit = 200;

// "Local\PmObjectNamespace.<space>.<pid>"; a backslash of the namespace
// would name a subfolder of the object namespace and becomes '_'.
std::string MarkName(std::string space, uint32_t pid) {
  for (char& c : space)
    if (c == '\\') c = '_';
  return "Local\\PmObjectNamespace." + space + "." + std::to_string(pid);
}

// Held beside it: the process has some namespace.
std::string AnyMarkName(uint32_t pid) { return "Local\\PmObjectNamespaced." + std::to_string(pid); }

bool MutexExists(const std::string& name) {
  HANDLE mark = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  if (!mark) return false;
  CloseHandle(mark);
  return true;
}

}  // namespace

std::string ObjectNamespace() {
  char buffer[kSpaceLimit + 2];
  const DWORD n = GetEnvironmentVariableA("PM_OBJECT_NAMESPACE", buffer, sizeof buffer);
  // 0: unset or empty; a value that does not fit is no namespace of ours.
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

void MarkNamespaceMember() {
  const std::string space = ObjectNamespace();
  if (space.empty() || space.size() > kSpaceLimit) return;
  // The handle stays open until the process ends: the system then removes
  // the mutex, so an ended process is no member any more.
  static std::mutex guard;
  static std::set<std::string> marked;  // protected by guard
  std::lock_guard<std::mutex> lock(guard);
  if (marked.empty()) CreateMutexA(nullptr, FALSE, AnyMarkName(GetCurrentProcessId()).c_str());
  if (marked.insert(space).second) CreateMutexA(nullptr, FALSE, MarkName(space, GetCurrentProcessId()).c_str());
}

bool ProcessInNamespace(uint32_t pid, const std::string& space) {
  if (space.empty()) return !MutexExists(AnyMarkName(pid));
  return space.size() <= kSpaceLimit && MutexExists(MarkName(space, pid));
}

}  // namespace pm::platform
