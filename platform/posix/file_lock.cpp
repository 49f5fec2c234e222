#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/posix/file_io.h"

namespace pm::platform {

FileLock::~FileLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock FileLock::TryTake(const std::string& path) {
  const int fd = posix_io::OpenRetrying(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) throw SystemError::FromLast("Open " + path);
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return FileLock(fd);
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return FileLock();
  errno = error;
  throw SystemError::FromLast("Lock " + path);
}

}  // namespace pm::platform
