// A lock that one process at a time holds on a file, given back by the
// system when the process ends in whatever way (killed too): a program run
// that must know whether an earlier run of the same job is still going.
#pragma once

#include <cstdint>
#include <string>

namespace pm::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock of `path` (the file is made when missing, its content
  // never touched) without waiting. An empty lock when another process
  // holds it; throws SystemError when the file cannot be opened.
  static FileLock TryTake(const std::string& path);

  bool held() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

}  // namespace pm::platform
