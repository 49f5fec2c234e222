#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pm::platform {

namespace {

std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The start of a file of /proc: read until `stop` has been seen (or the end,
// or 64 KiB), so that a process costs as few calls as possible (the kit
// reads the whole list after every SMTP connection). Empty when it cannot
// be read.
std::string ReadProcFileUntil(const std::string& path, char stop) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
    text.append(buffer, static_cast<size_t>(n));
    if (std::memchr(buffer, stop, static_cast<size_t>(n))) break;
  }
  close(fd);
  return text;
}

}  // namespace

std::optional<ProcessNames> ReadProcess(uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  // "pid (comm) S ...": the state follows the last ')', and the first read
  // holds it (the short name is at most 64 bytes, the rest numbers).
  const std::string stat = ReadProcFileUntil(base + "stat", '\n');
  const size_t open_paren = stat.find('(');
  const size_t paren = stat.rfind(')');
  if (open_paren == std::string::npos || paren == std::string::npos || paren < open_paren) return std::nullopt;
  if (paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X')) return std::nullopt;

  ProcessNames process;
  process.pid = pid;
  process.short_name = stat.substr(open_paren + 1, paren - open_paren - 1);
  char target[PATH_MAX];
  const ssize_t n = readlink((base + "exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    process.executable.assign(target, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    std::string& exe = process.executable;
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
  }
  const std::string cmdline = ReadProcFileUntil(base + "cmdline", '\0');
  process.argv0 = cmdline.substr(0, cmdline.find('\0'));
  return process;
}

std::unique_ptr<ProcessHold> ProcessHold::Take(uint32_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return nullptr;
  // Read after the hold: the number cannot go to another process while
  // the pidfd is open, so these are the names of the process held.
  std::optional<ProcessNames> names = ReadProcess(pid);
  if (!names) {
    close(static_cast<int>(fd));
    return nullptr;
  }
  return std::unique_ptr<ProcessHold>(new ProcessHold(fd, std::move(*names)));
#else
  (void)pid;
  return nullptr;
#endif
}

ProcessHold::~ProcessHold() { close(static_cast<int>(handle_)); }

// A pidfd becomes readable when its process ends.
bool ProcessHold::Running() const {
  pollfd ended{static_cast<int>(handle_), POLLIN, 0};
  return poll(&ended, 1, 0) == 0;
}

std::vector<ProcessNames> ListProcesses() {
  std::vector<ProcessNames> processes;
  DIR* proc = opendir("/proc");
  if (!proc) return processes;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    // Gone meanwhile, or a zombie: not listed.
    if (std::optional<ProcessNames> process = ReadProcess(static_cast<uint32_t>(pid)))
      processes.push_back(std::move(*process));
  }
  closedir(proc);
  return processes;
}

std::vector<RunningProcess> OtherProcessesNamed(std::string_view file_name) {
  std::vector<RunningProcess> found;
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (ProcessNames& process : ListProcesses()) {
    if (process.pid == self) continue;
    std::string& path = process.executable.empty() ? process.argv0 : process.executable;
    if (!path.empty() && FileNameOf(path) == file_name) found.push_back({process.pid, std::move(path)});
  }
  return found;
}

}  // namespace pm::platform
