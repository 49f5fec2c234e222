#include "platform/process_list.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/ascii.h"

namespace pm::platform {

namespace {

std::string FullPathOf(DWORD pid, std::string name) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return name;
  char path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (QueryFullProcessImageNameA(process, 0, path, &size)) name.assign(path, size);
  CloseHandle(process);
  return name;
}

}  // namespace

std::vector<RunningProcess> OtherProcessesNamed(std::string_view file_name) {
  std::vector<RunningProcess> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == self) continue;
    std::string_view name = entry.szExeFile;
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (EqualsIgnoreCase(name, file_name))
      found.push_back({entry.th32ProcessID, FullPathOf(entry.th32ProcessID, std::string(name))});
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace pm::platform
