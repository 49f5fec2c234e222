#include "platform/sync_together.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/file_io.h"

namespace pm::platform {

std::vector<SyncFailure> SyncTogether(const std::vector<std::string>& files,
                                      const std::vector<std::string>& folders) {
  std::vector<SyncFailure> failures;
  std::vector<int> fds(files.size(), -1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    fds[i] = posix_io::OpenRetrying(files[i].c_str(), O_RDONLY);
    if (fds[i] < 0) {
      failures.push_back({files[i], SystemError::FromLast("Flush " + files[i])});
      continue;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a hint that the disk may start on it: fdatasync below waits.
    (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    if (::fdatasync(fds[i]) != 0) failures.push_back({files[i], SystemError::FromLast("Flush " + files[i])});
    ::close(fds[i]);
  }
  for (const std::string& dir : folders) {
    const int fd = posix_io::OpenRetrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::fsync(fd) != 0) failures.push_back({dir, SystemError::FromLast("Flush folder " + dir)});
    if (fd >= 0) ::close(fd);
  }
  return failures;
}

}  // namespace pm::platform
