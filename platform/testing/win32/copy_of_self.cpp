#include "platform/testing/copy_of_self.h"

#include <windows.h>

#include "platform/exe_path.h"
#include "platform/process.h"

namespace pm::platform::testing {

bool StartCopyOfSelf(const std::vector<std::string>& arguments, bool detached) {
  const std::string path = ExecutablePath();
  std::string command_line = WindowsCommandLine(path, arguments);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* slots[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    *slots[i] = GetStdHandle(which[i]);
    if (*slots[i] && *slots[i] != INVALID_HANDLE_VALUE)
      SetHandleInformation(*slots[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | (detached ? CREATE_BREAKAWAY_FROM_JOB : 0);
  if (!CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                      &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

unsigned long OwnProcessId() { return GetCurrentProcessId(); }

}  // namespace pm::platform::testing
