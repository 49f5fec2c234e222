#include "platform/program_output.h"

#include <windows.h>

#include "platform/common/first_line.h"
#include "platform/error.h"
#include "platform/process.h"

namespace pm::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct OwnedHandle {
  HANDLE handle = nullptr;
  ~OwnedHandle() { Close(); }
  void Close() {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
  }
};

}  // namespace

ProgramLine RunForFirstLine(const std::string& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout, std::size_t max_line) {
  ProgramLine result;
  const Clock::time_point deadline = Clock::now() + timeout;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle read_end, write_end, input;
  if (!CreatePipe(&read_end.handle, &write_end.handle, &inheritable, 0)) {
    result.error = ErrorText(GetLastError());
    return result;
  }
  SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
  input.handle = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr);

  // Our standard error, as an inheritable handle of its own: the system
  // gives the program only the handles of the list below, and only
  // inheritable ones may be in it. None when we have no standard error.
  OwnedHandle error_output;
  const HANDLE our_error = GetStdHandle(STD_ERROR_HANDLE);
  if (our_error && our_error != INVALID_HANDLE_VALUE &&
      !DuplicateHandle(GetCurrentProcess(), our_error, GetCurrentProcess(), &error_output.handle, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    error_output.handle = nullptr;

  // Only the three standard handles go to the program (the token is fetched
  // before any socket exists, and the list below says so to the system).
  HANDLE inherited[3] = {write_end.handle};
  DWORD inherited_count = 1;
  if (input.handle != INVALID_HANDLE_VALUE) inherited[inherited_count++] = input.handle;
  if (error_output.handle) inherited[inherited_count++] = error_output.handle;
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_bytes(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                inherited_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = write_end.handle;
  startup.StartupInfo.hStdInput = input.handle == INVALID_HANDLE_VALUE ? nullptr : input.handle;
  startup.StartupInfo.hStdError = error_output.handle;
  if (listed) startup.lpAttributeList = list;
  std::string command_line = WindowsCommandLine(path, arguments);
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  write_end.Close();
  error_output.Close();
  if (!started) {
    result.error = "cannot start " + path + ": " + ErrorText(start_error);
    return result;
  }
  OwnedHandle process_handle{process.hProcess};
  CloseHandle(process.hThread);

  // Anonymous pipes have no time-outs: look before each read.
  detail::FirstLineCollector line(max_line);
  bool timed_out = false;
  while (line.wants_more()) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end.handle, nullptr, 0, nullptr, &available, nullptr)) break;  // ended
    if (available == 0) {
      if (Clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      Sleep(10);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(read_end.handle, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
        got == 0)
      break;
    line.Take(buffer, got);
  }
  read_end.Close();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  DWORD status = 0;
  bool ended = !timed_out &&
               WaitForSingleObject(process_handle.handle, left > 0 ? static_cast<DWORD>(left) : 0) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(process_handle.handle, 1);
    WaitForSingleObject(process_handle.handle, 5000);
  } else {
    GetExitCodeProcess(process_handle.handle, &status);
  }
  return line.Verdict(path, timeout, ended, status);
}

}  // namespace pm::platform
