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

SharedMemory SharedMemory::OpenExisting(const std::string& name) {
  SharedMemory block;
  int fd = shm_open(ObjectName(name).c_str(), O_RDWR, 0);
  if (fd >= 0) block.handle_ = fd;
  return block;
}

SharedMemory SharedMemory::Create(const std::string& name, std::size_t size,
                                  const BlockSecurity* /*security*/) {
  SharedMemory block;
  const std::string object = ObjectName(name);
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    // A umask cannot widen the mode, but it could narrow it below what the
    // owner needs.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      int saved = errno;
      close(fd);
      shm_unlink(object.c_str());
      errno = saved;
      return block;
    }
  } else if (errno == EEXIST) {
    fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return block;
  } else {
    return block;
  }
  block.handle_ = fd;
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
  if (is_open()) close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

bool RemoveSharedMemory(const std::string& name) {
  return shm_unlink(ObjectName(name).c_str()) == 0 || errno == ENOENT;
}

}  // namespace pm::platform
