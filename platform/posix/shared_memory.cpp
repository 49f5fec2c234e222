#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace pm::platform {

namespace {

// "Global\Name" is visible to every user; a plain name is kept apart per
// user (or per PM_OBJECT_NAMESPACE), as the Windows session namespace keeps
// it apart per logon session.
std::string ObjectName(const std::string& name) {
  constexpr std::string_view kGlobal = "Global\\";
  std::string base;
  std::string suffix;
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) {
    base = name.substr(kGlobal.size());
  } else {
    base = name;
    const char* space = std::getenv("PM_OBJECT_NAMESPACE");
    suffix = "." + ((space && *space) ? std::string(space) : std::to_string(getuid()));
  }
  std::string result = "/" + base + suffix;
  // A shared-memory name holds no further slash.
  for (std::size_t i = 1; i < result.size(); ++i)
    if (result[i] == '/') result[i] = '_';
  return result;
}

}  // namespace

struct BlockSecurity::Impl {};

BlockSecurity::BlockSecurity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockSecurity::~BlockSecurity() = default;

std::unique_ptr<BlockSecurity> BlockSecurity::ForLocalUsers() {
  // The owner-only mode that every block gets is all the access list there is.
  return std::unique_ptr<BlockSecurity>(new BlockSecurity(std::make_unique<Impl>()));
}

namespace {

// A block lives while a process holds it, as a Windows mapping does: every
// holder keeps a shared (read) lock over the whole object, an open file
// description lock that the kernel drops when the holder ends, however it
// ends. An object that nobody holds is the leftover of a process that was
// killed; it is removed instead of being taken for a live block, so that a
// dead server's status is not reported as its last words.

enum class Hold { kLive, kStale, kBeingCreated };

bool LockWhole(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  // l_start and l_len 0: the whole object, however long.
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

// True when `fd` is still the object that `object` names (it was not
// removed, or removed and made anew, meanwhile).
bool StillNamed(int fd, const std::string& object) {
  const int named = shm_open(object.c_str(), O_RDONLY, 0);
  if (named < 0) return false;
  struct stat ours {}, theirs {};
  const bool same = fstat(fd, &ours) == 0 && fstat(named, &theirs) == 0 && ours.st_dev == theirs.st_dev &&
                    ours.st_ino == theirs.st_ino;
  close(named);
  return same;
}

// Takes a hold on an opened object. A live one ends up read-locked by us.
// A stale one ends up write-locked by us, so that no one else can take it
// for live before it is removed.
Hold TakeHold(int fd, const std::string& object) {
  if (LockWhole(fd, F_WRLCK, false)) {
    struct stat info {};
    // A creator locks its object before giving it a size: an object of no
    // size that nobody holds is one whose creator has not locked it yet.
    if (fstat(fd, &info) == 0 && info.st_size == 0) {
      LockWhole(fd, F_UNLCK, false);
      return Hold::kBeingCreated;
    }
    return Hold::kStale;
  }
  // Someone holds it; a writer holds it only for a moment.
  if (!LockWhole(fd, F_RDLCK, true)) return Hold::kBeingCreated;
  return StillNamed(fd, object) ? Hold::kLive : Hold::kBeingCreated;
}

void RemoveIfNamed(int fd, const std::string& object) {
  if (StillNamed(fd, object)) shm_unlink(object.c_str());
}

// How often an object that is being created or replaced is looked at again.
constexpr int kAttempts = 200;
constexpr useconds_t kRetryPause = 1000;

// Takes a hold on the object that `fd` opened and lets it go unless it is
// live: a stale one is removed, and `fd` closed; one that another process
// is creating is closed, and the caller asked to wait a moment before it
// looks again. `fd` stays open only for a live block.
Hold HoldOrLetGo(int fd, const std::string& object) {
  const Hold hold = TakeHold(fd, object);
  if (hold == Hold::kLive) return hold;
  if (hold == Hold::kStale) RemoveIfNamed(fd, object);
  close(fd);
  if (hold == Hold::kBeingCreated) usleep(kRetryPause);
  return hold;
}

}  // namespace

SharedMemory SharedMemory::OpenExisting(const std::string& name) {
  SharedMemory block;
  const std::string object = ObjectName(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return block;
    switch (HoldOrLetGo(fd, object)) {
      case Hold::kLive:
        block.handle_ = fd;
        block.object_ = object;
        return block;
      case Hold::kStale:
        errno = ENOENT;
        return block;
      case Hold::kBeingCreated:
        break;
    }
  }
  errno = ENOENT;
  return block;
}

SharedMemory SharedMemory::Create(const std::string& name, std::size_t size,
                                  const BlockSecurity* /*security*/) {
  SharedMemory block;
  const std::string object = ObjectName(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // Locked before it has a size, so that no one takes it for stale; a
      // umask cannot widen the mode, but it could narrow it below what the
      // owner needs. The write lock becomes a read lock in one step.
      if (!LockWhole(fd, F_WRLCK, true) || fchmod(fd, 0600) != 0 ||
          ftruncate(fd, static_cast<off_t>(size)) != 0 || !LockWhole(fd, F_RDLCK, false)) {
        int saved = errno;
        close(fd);
        shm_unlink(object.c_str());
        errno = saved;
        return block;
      }
      block.handle_ = fd;
      block.object_ = object;
      return block;
    }
    if (errno != EEXIST) return block;
    fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) {
      if (errno != ENOENT) return block;
      continue;  // removed meanwhile: create it
    }
    // A stale object was left by a process that ended without closing it:
    // a fresh block, all zero, replaces it on the next turn.
    if (HoldOrLetGo(fd, object) == Hold::kLive) {
      block.handle_ = fd;
      block.object_ = object;
      return block;
    }
  }
  errno = EBUSY;
  return block;
}

bool SharedMemory::MapView(std::size_t required_size) {
  if (view_) return true;
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  struct stat info {};
  if (fstat(static_cast<int>(handle_), &info) != 0) return false;
  auto size = static_cast<std::size_t>(info.st_size);
  if (size < required_size || size == 0) {
    errno = EINVAL;
    return false;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(handle_), 0);
  if (view == MAP_FAILED) return false;
  view_ = view;
  view_size_ = size;
  return true;
}

void SharedMemory::UnmapView() {
  if (view_) munmap(view_, view_size_);
  view_ = nullptr;
  view_size_ = 0;
}

void SharedMemory::Close() {
  UnmapView();
  if (is_open()) {
    const int fd = static_cast<int>(handle_);
    // The last holder removes the block, as Windows does when the last
    // handle to a mapping is closed.
    if (LockWhole(fd, F_WRLCK, false)) RemoveIfNamed(fd, object_);
    close(fd);
  }
  handle_ = kNoHandle;
  object_.clear();
}

bool RemoveSharedMemory(const std::string& name) {
  return shm_unlink(ObjectName(name).c_str()) == 0 || errno == ENOENT;
}

}  // namespace pm::platform
