#include "platform/process.h"

#include <windows.h>

namespace pm::platform {

bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  // CreateProcessA may write into the command line, so it gets a copy.
  std::string command_line = WindowsCommandLine(path, arguments);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process{};
  // No handle of ours is inherited: the program must not keep our sockets.
  if (!CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace pm::platform
