#include "platform/locked_file.h"

#include <sys/file.h>

#include <thread>

#include "platform/error.h"
#include "platform/posix/file_io.h"

namespace pm::platform {

namespace {

constexpr std::chrono::milliseconds kLockPoll{10};

}  // namespace

LockedFile::LockedFile(const std::string& path, std::chrono::milliseconds wait) : path_(path) {
  const int fd = posix_io::OpenRetrying(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) throw SystemError::FromLast("Open " + path);
  handle_ = fd;
  // Polled rather than blocking, so that a writer that hangs holding the
  // lock cannot hold up this one beyond `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const unsigned code = LastErrorCode();
    if ((code != EWOULDBLOCK && code != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw SystemError::FromCode("Lock " + path, code);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

LockedFile::~LockedFile() { ::close(static_cast<int>(handle_)); }  // closing releases the lock

std::string LockedFile::Read(std::size_t limit, bool& cut) {
  const int fd = static_cast<int>(handle_);
  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError::FromLast("Read " + path_);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  cut = got > limit;
  content.resize(cut ? limit : got);
  return content;
}

void LockedFile::Replace(std::string_view content) {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !posix_io::WriteAll(fd, content) ||
      ::fsync(fd) != 0)
    throw SystemError::FromLast("Write " + path_);
}

}  // namespace pm::platform
