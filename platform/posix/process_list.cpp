#include "platform/process_list.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pm::platform {

namespace {

std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable of `pid`: /proc/PID/exe, or argv[0] when that link may not
// be read (another user's process).
std::string ExecutableOf(const std::string& pid) {
  char target[PATH_MAX];
  const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    return path;
  }
  std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return argv0;
}

}  // namespace

std::vector<RunningProcess> OtherProcessesNamed(std::string_view file_name) {
  std::vector<RunningProcess> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const unsigned long self = static_cast<unsigned long>(getpid());
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0 || pid == self || pid > UINT32_MAX) continue;
    std::string path = ExecutableOf(entry->d_name);
    if (!path.empty() && FileNameOf(path) == file_name)
      found.push_back({static_cast<uint32_t>(pid), std::move(path)});
  }
  closedir(proc);
  return found;
}

}  // namespace pm::platform
