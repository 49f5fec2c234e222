#include "hostkit/testing/child_process.h"

#include <windows.h>

#include "platform/process.h"

namespace pm::hostkit::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  std::string command = platform::WindowsCommandLine(path, args);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
    started_ = true;
    handle_ = reinterpret_cast<intptr_t>(info.hProcess);
  }
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::Stop() {
  if (!started_) return;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  started_ = false;
}

}  // namespace pm::hostkit::testing
