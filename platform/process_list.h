// The processes that run on this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {

// One process and the names the system gives it.
struct ProcessNames {
  uint32_t pid = 0;
  // POSIX: the target of /proc/PID/exe without a " (deleted)" mark, empty
  // when the link may not be read (another user's process). Windows: the
  // executable's file name from the snapshot, without folder.
  std::string executable;
  // POSIX: the first word of its command line. Windows: empty.
  std::string argv0;
  // POSIX: the kernel's name of it ("comm", cut to 15 bytes). Windows: empty.
  std::string short_name;
};

// Every process that runs now, this one included; zombies (ended, not yet
// reaped) and processes that end while being looked at are left out. POSIX
// reads /proc, a few calls per process; Windows takes one Toolhelp snapshot.
std::vector<ProcessNames> ListProcesses();

// The process `pid` as ListProcesses would list it; nullopt when it does not
// run, and always on Windows, where the whole list is one cheap call.
std::optional<ProcessNames> ReadProcess(uint32_t pid);

// A hold on one process that keeps to it (POSIX: a pidfd; Windows: a
// process handle), so that asking whether it still runs is one call instead
// of a look at its names, and a later process given the same number is never
// taken for it. A process that replaces its program (exec) stays the process
// held.
class ProcessHold {
 public:
  // Holds `pid` and reads its names once the hold is taken (so they are its
  // own); nullptr when it does not run or the system gives no hold (Linux
  // before 5.3; a process of another account on Windows).
  static std::unique_ptr<ProcessHold> Take(uint32_t pid);
  ~ProcessHold();
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;

  const ProcessNames& names() const { return names_; }
  // False once the process has ended (a zombie has ended), or when the
  // system cannot tell.
  bool Running() const;

 private:
  ProcessHold(intptr_t handle, ProcessNames names) : handle_(handle), names_(std::move(names)) {}
  intptr_t handle_;
  ProcessNames names_;
};

struct RunningProcess {
  uint32_t pid = 0;
  std::string path;  // the executable's full path, or its file name when the system tells no more
};

// The other processes (never this one) whose executable file is named
// `file_name` (without folder; Windows compares without regard to case).
// POSIX: a process of another user whose executable cannot be read is known
// by the first word of its command line. Processes that cannot be looked at
// are left out.
std::vector<RunningProcess> OtherProcessesNamed(std::string_view file_name);

}  // namespace pm::platform
