#include "platform/process_list.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/ascii.h"

namespace pm::platform {

namespace {

std::string FileNameOf(std::string path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) path.erase(0, slash + 1);
  return path;
}

// The full path of the process's executable; empty when the system does not tell.
std::string ImagePathOf(HANDLE process) {
  char path[MAX_PATH];
  DWORD size = MAX_PATH;
  return QueryFullProcessImageNameA(process, 0, path, &size) ? std::string(path, size) : std::string();
}

std::string FullPathOf(DWORD pid, std::string name) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return name;
  std::string path = ImagePathOf(process);
  CloseHandle(process);
  return path.empty() ? name : path;
}

}  // namespace

// No look at one process by its number: the snapshot below is one call, and
// the kit keeps a ProcessHold on the process it found.
std::optional<ProcessNames> ReadProcess(uint32_t) { return std::nullopt; }

std::unique_ptr<ProcessHold> ProcessHold::Take(uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return nullptr;
  // An ended process whose object another handle keeps is no process to hold.
  const std::string path = WaitForSingleObject(process, 0) == WAIT_TIMEOUT ? ImagePathOf(process) : std::string();
  if (path.empty()) {
    CloseHandle(process);
    return nullptr;
  }
  ProcessNames names;
  names.pid = pid;
  names.executable = FileNameOf(path);
  return std::unique_ptr<ProcessHold>(new ProcessHold(reinterpret_cast<intptr_t>(process), std::move(names)));
}

ProcessHold::~ProcessHold() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool ProcessHold::Running() const { return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT; }

std::vector<ProcessNames> ListProcesses() {
  std::vector<ProcessNames> processes;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    ProcessNames process;
    process.pid = entry.th32ProcessID;
    process.executable = FileNameOf(entry.szExeFile);
    processes.push_back(std::move(process));
  }
  CloseHandle(snapshot);
  return processes;
}

std::vector<RunningProcess> OtherProcessesNamed(std::string_view file_name) {
  std::vector<RunningProcess> found;
  const DWORD self = GetCurrentProcessId();
  for (ProcessNames& process : ListProcesses()) {
    if (process.pid != self && EqualsIgnoreCase(process.executable, file_name))
      found.push_back({process.pid, FullPathOf(process.pid, std::move(process.executable))});
  }
  return found;
}

}  // namespace pm::platform
