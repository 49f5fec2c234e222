#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/sync_batch_os.h"
#include "platform/error.h"
#include "platform/posix/file_io.h"

namespace pm::platform::sync_batch_os {

std::intptr_t Duplicate(std::intptr_t handle, const std::string& path) {
  const int fd = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw SystemError::FromLast("Flush " + path);
  return fd;
}

std::intptr_t OpenForFlush(const std::string& path) {
  const int fd = posix_io::OpenRetrying(path.c_str(), O_RDONLY);
  if (fd < 0) throw SystemError::FromLast("Flush " + path);
  return fd;
}

int FlushAndClose(const std::vector<std::intptr_t>& handles, uint32_t& error) {
#ifdef __linux__
  // The writes of every file start before the first wait: the file system
  // then commits them together instead of once for each file.
  for (std::intptr_t fd : handles) ::sync_file_range(static_cast<int>(fd), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  int failed = -1;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const int fd = static_cast<int>(handles[i]);
    if (::fsync(fd) != 0 && failed < 0) {
      failed = static_cast<int>(i);
      error = static_cast<uint32_t>(errno);
    }
    ::close(fd);
  }
  return failed;
}

}  // namespace pm::platform::sync_batch_os
