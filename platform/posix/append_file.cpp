#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/posix/file_io.h"
#include "platform/sync_batch.h"

namespace pm::platform {
namespace {

int OpenForAppend(const std::string& path, int flags) {
  return posix_io::OpenRetrying(path.c_str(), flags | O_WRONLY | O_APPEND | O_CREAT, 0666);
}

}  // namespace

AppendFile AppendFile::OpenAlways(const std::string& path) {
  int fd = OpenForAppend(path, 0);
  if (fd < 0) throw SystemError::FromLast("Append to " + path);
  return AppendFile(fd, path);
}

AppendFile AppendFile::CreateNew(const std::string& path) {
  int fd = OpenForAppend(path, O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return AppendFile();
    throw SystemError::FromLast("Create " + path);
  }
  return AppendFile(fd, path);
}

void AppendFile::Append(std::string_view bytes) {
  if (!posix_io::WriteAll(static_cast<int>(handle_), bytes)) throw SystemError::FromLast("Append to " + path_);
}

void AppendFile::Sync() {
  if (SyncBatch* batch = SyncBatch::OfThisThread()) return batch->AddHandle(handle_, path_);
  if (::fsync(static_cast<int>(handle_)) != 0) throw SystemError::FromLast("Flush " + path_);
}

void AppendFile::Close() {
  if (!is_open()) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  if (::close(fd) != 0 && errno != EINTR) throw SystemError::FromLast("Close " + path_);
}

}  // namespace pm::platform
