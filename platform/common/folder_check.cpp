#include "platform/folder_check.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/error.h"
#include "platform/fs.h"

namespace pm::platform {

std::string FolderProblem(const std::string& folder) {
  if (!DirectoryExists(folder) && !CreateDirectories(folder)) return "cannot be made";
  static std::atomic<unsigned> counter{0};
  // A name no other program gives, and another one when it is taken.
  for (int attempt = 0; attempt < 10; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "~pmprobe%08llX%02X.tmp",
                  static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) &
                      0xFFFFFFFFull,
                  counter++ & 0xFFu);
    const std::string probe = WithTrailingSeparator(folder) + name;
    try {
      if (!CreateFileExclusive(probe)) continue;
    } catch (const SystemError& error) {
      return std::string("cannot be written: ") + error.what();
    }
    RemoveFile(probe);
    return std::string();
  }
  return std::string();
}

}  // namespace pm::platform
