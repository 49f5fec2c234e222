#include "platform/program_output.h"

#include <windows.h>

#include <algorithm>

#include "platform/common/first_line.h"
#include "platform/error.h"
#include "platform/process.h"

namespace pm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at the pipes and whether the program has ended:
// anonymous pipes have no time-outs.
constexpr DWORD kLookMs = 10;

struct OwnedHandle {
  HANDLE handle = nullptr;
  ~OwnedHandle() { Close(); }
  bool valid() const { return handle && handle != INVALID_HANDLE_VALUE; }
  void Close() {
    if (valid()) CloseHandle(handle);
    handle = nullptr;
  }
};

// Bytes waiting in the pipe; -1 once it has ended (every writer closed it).
long long Waiting(const OwnedHandle& pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.handle, nullptr, 0, nullptr, &available, nullptr)) return -1;
  return available;
}

// Reads what the pipe holds, at most `size` bytes; 0 at its end.
DWORD ReadWaiting(const OwnedHandle& pipe, char* buffer, DWORD size) {
  const long long waiting = Waiting(pipe);
  if (waiting <= 0) return 0;
  DWORD got = 0;
  if (!ReadFile(pipe.handle, buffer, std::min<DWORD>(size, static_cast<DWORD>(waiting)), &got, nullptr)) return 0;
  return got;
}

// A job that holds the program and every process it starts, and ends them
// all when it is closed (also when we end without closing it). A process
// started with CREATE_BREAKAWAY_FROM_JOB leaves it, as a POSIX program
// leaves its group with setsid. Without a job (the system refuses one),
// only the program itself can be ended.
OwnedHandle MakeJob() {
  OwnedHandle job{CreateJobObjectA(nullptr, nullptr)};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (job.valid() && !SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    job.Close();
  return job;
}

// Ends the program and whatever it started that is still in the job, and
// waits a little for them to be gone.
void EndJob(const OwnedHandle& job, const OwnedHandle& process) {
  if (!job.valid()) {
    TerminateProcess(process.handle, 1);
    WaitForSingleObject(process.handle, 5000);
    return;
  }
  TerminateJobObject(job.handle, 1);
  WaitForSingleObject(process.handle, 5000);
  const Clock::time_point give_up = Clock::now() + detail::kGroupGrace;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  while (QueryInformationJobObject(job.handle, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr) &&
         accounting.ActiveProcesses > 0 && Clock::now() < give_up)
    Sleep(kLookMs);
}

// Passes what the program writes to its standard error on to ours, up to
// the bound; the rest is read and dropped, so that the program never blocks
// on it.
class ErrorRelay {
 public:
  // Reads what the pipe holds now; false at its end.
  bool Read(const OwnedHandle& pipe) {
    if (Waiting(pipe) < 0) return false;
    char buffer[4096];
    DWORD size = ReadWaiting(pipe, buffer, sizeof buffer);
    size = static_cast<DWORD>(std::min<std::size_t>(size, detail::kMaxErrorBytesPassedOn - passed_));
    passed_ += size;
    const HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
    DWORD put = 0;
    if (size > 0 && ours && ours != INVALID_HANDLE_VALUE) WriteFile(ours, buffer, size, &put, nullptr);
    return true;
  }

 private:
  std::size_t passed_ = 0;
};

}  // namespace

ProgramLine RunForFirstLine(const std::string& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout, std::size_t max_line) {
  ProgramLine result;
  const Clock::time_point deadline = Clock::now() + timeout;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle read_end, write_end, error_read_end, error_write_end, input;
  if (!CreatePipe(&read_end.handle, &write_end.handle, &inheritable, 0) ||
      !CreatePipe(&error_read_end.handle, &error_write_end.handle, &inheritable, 0)) {
    result.error = ErrorText(GetLastError());
    return result;
  }
  SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(error_read_end.handle, HANDLE_FLAG_INHERIT, 0);
  input.handle = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr);

  // Only the three standard handles go to the program (the token is fetched
  // before any socket exists, and the list below says so to the system).
  // Its standard error is a pipe of ours too, passed on: what it starts and
  // leaves behind must not hold our caller's standard error open after we
  // end.
  HANDLE inherited[3] = {write_end.handle, error_write_end.handle};
  DWORD inherited_count = 2;
  if (input.valid()) inherited[inherited_count++] = input.handle;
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
  startup.StartupInfo.hStdInput = input.valid() ? input.handle : nullptr;
  startup.StartupInfo.hStdError = error_write_end.handle;
  if (listed) startup.lpAttributeList = list;
  std::string command_line = WindowsCommandLine(path, arguments);
  PROCESS_INFORMATION process{};
  // Suspended until it is in its job, so that nothing it starts escapes.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  write_end.Close();
  error_write_end.Close();
  if (!started) {
    result.error = "cannot start " + path + ": " + ErrorText(start_error);
    return result;
  }
  OwnedHandle process_handle{process.hProcess};
  OwnedHandle job = MakeJob();
  if (job.valid() && !AssignProcessToJobObject(job.handle, process_handle.handle)) job.Close();
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  // Read until the program has given its line (or its output has ended)
  // and has ended itself. Once it has ended, a child of it may still hold
  // the output open: what comes within a short drain counts, then no more
  // is awaited.
  detail::FirstLineCollector line(max_line);
  ErrorRelay relay;
  bool ended = false;
  Clock::time_point drain_end{};
  bool timed_out = false;
  for (;;) {
    if (!ended && WaitForSingleObject(process_handle.handle, 0) == WAIT_OBJECT_0) {
      ended = true;
      drain_end = Clock::now() + detail::kDrainAfterEnd;
    }
    // Whatever it writes after its line goes nowhere.
    if (read_end.valid() && !line.wants_more()) read_end.Close();
    if (ended && (!read_end.valid() || Clock::now() >= drain_end)) break;
    if (!ended && Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    if (error_read_end.valid() && !relay.Read(error_read_end)) error_read_end.Close();
    const long long waiting = read_end.valid() ? Waiting(read_end) : 0;
    if (waiting < 0) {
      read_end.Close();  // end of its output
      continue;
    }
    if (waiting == 0) {
      Sleep(kLookMs);
      continue;
    }
    char buffer[4096];
    const DWORD got = ReadWaiting(read_end, buffer, sizeof buffer);
    if (got == 0) {
      read_end.Close();
      continue;
    }
    line.Take(buffer, got);
  }
  DWORD status = 0;
  if (ended) GetExitCodeProcess(process_handle.handle, &status);
  EndJob(job, process_handle);
  // What it wrote to its standard error before it ended is still passed on.
  if (error_read_end.valid()) {
    while (Waiting(error_read_end) > 0 && relay.Read(error_read_end)) {
    }
  }
  return line.Verdict(path, timeout, !timed_out && ended, status);
}

}  // namespace pm::platform
