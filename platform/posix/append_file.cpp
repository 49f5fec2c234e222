#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace pm::platform {
namespace {

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

AppendFile AppendFile::OpenAlways(const std::string& path) {
  int fd = OpenRetrying(path, 0);
  if (fd < 0) throw SystemError::FromLast("Append to " + path);
  return AppendFile(fd, path);
}

AppendFile AppendFile::CreateNew(const std::string& path) {
  int fd = OpenRetrying(path, O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return AppendFile();
    throw SystemError::FromLast("Create " + path);
  }
  return AppendFile(fd, path);
}

void AppendFile::Append(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError::FromLast("Append to " + path_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendFile::Close() {
  if (!is_open()) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  if (::close(fd) != 0 && errno != EINTR) throw SystemError::FromLast("Close " + path_);
}

}  // namespace pm::platform
