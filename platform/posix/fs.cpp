#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/sync_batch.h"
#include "platform/posix/file_io.h"

namespace pm::platform {

const char kPathSeparator = '/';

namespace {

// Closes the descriptor on every path out; the error of a failed call is
// taken before close() can change errno.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports close()'s own failure (a write-back error).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

using posix_io::OpenRetrying;
using posix_io::WriteAll;

}  // namespace

std::string DirectoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Every parent first; failures show in the final check (a parent may exist
  // already, or be made by someone else meanwhile).
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  ::mkdir(path.c_str(), 0777);
  return DirectoryExists(path);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void CopyFileReplacing(const std::string& from, const std::string& to) {
  const std::string what = "Copy " + from + " to " + to;
  Fd in(OpenRetrying(from.c_str(), O_RDONLY));
  struct stat st;
  if (!in.ok() || ::fstat(in.get(), &st) != 0) throw SystemError::FromLast(what);
  Fd out(OpenRetrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777));
  if (!out.ok()) throw SystemError::FromLast(what);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError::FromLast(what);
    if (n == 0) break;
    if (!WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) throw SystemError::FromLast(what);
  }
  if (!out.Close()) throw SystemError::FromLast(what);
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

void SyncFile(const std::string& path) {
  if (SyncBatch* batch = SyncBatch::OfThisThread()) return batch->AddPath(path);
  Fd fd(posix_io::OpenRetrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw SystemError::FromLast("Flush " + path);
}

void SyncDirectory(const std::string& dir) {
  if (SyncBatch* batch = SyncBatch::OfThisThread()) return batch->AddFolder(dir);
  Fd fd(posix_io::OpenRetrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw SystemError::FromLast("Flush folder " + dir);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  const std::string what = "Rename " + from + " to " + to;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
    throw SystemError::FromLast(what);
  // The file system cannot rename without replacing: a new hard link fails
  // when the name is taken, which gives the same guarantee.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw SystemError::FromLast(what);
  }
  if (::unlink(from.c_str()) != 0) throw SystemError::FromLast(what);
  return true;
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
  Fd fd(OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.ok() || !WriteAll(fd.get(), bytes) || !fd.Close()) throw SystemError::FromLast("Write " + path);
}

std::string ReadWholeFile(const std::string& path) {
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY));
  if (!fd.ok()) throw SystemError::FromLast("Read " + path);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError::FromLast("Read " + path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

namespace {

// Gives the new file `fd` the owner, group and mode it is to have, before any
// byte of its content is in it. Failing to give away the owner or group is
// no error: the file then stays the caller's.
bool SetNewFileAccess(int fd, const std::string& path, const struct stat* replaced, NewFileAccess access) {
  if (replaced) {
    if (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid())
      (void)::fchown(fd, replaced->st_uid, replaced->st_gid);
    return ::fchmod(fd, replaced->st_mode & 07777) == 0;
  }
  if (access == NewFileAccess::kDefault) return true;
  const std::string dir = DirectoryOf(path);
  struct stat folder;
  if (::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0) return false;
  if (folder.st_uid == ::geteuid() || ::fchown(fd, folder.st_uid, folder.st_gid) == 0) return ::fchmod(fd, 0600) == 0;
  (void)::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
  return ::fchmod(fd, 0640) == 0;
}

}  // namespace

void WriteWholeFileAtomic(const std::string& path, std::string_view bytes, NewFileAccess access) {
  static std::atomic<unsigned> counter{0};
  const std::string what = "Write " + path;

  struct stat old;
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  // Readable by the caller alone until its permissions are set.
  const mode_t first_mode = replacing || access != NewFileAccess::kDefault ? 0600 : 0666;

  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = path + ".~" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    raw = OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, first_mode);
    if (raw < 0 && errno != EEXIST) break;
  }
  Fd fd(raw);
  if (!fd.ok()) throw SystemError::FromLast(what);

  unsigned code = 0;
  if (!SetNewFileAccess(fd.get(), path, replacing ? &old : nullptr, access) || !WriteAll(fd.get(), bytes) ||
      ::fsync(fd.get()) != 0)
    code = LastErrorCode();
  if (!fd.Close() && code == 0) code = LastErrorCode();
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = LastErrorCode();
  if (code == 0) return;
  ::unlink(temp.c_str());
  throw SystemError::FromCode(what, code);
}

}  // namespace pm::platform
