// A small file that several processes read and rewrite whole in turn
// (pmsmtp and mailpull may run at once): each holds the system's exclusive
// lock on it (flock / LockFileEx) from its read to its write, so that no
// update is lost between two writers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm::platform {

class LockedFile {
 public:
  // Opens `path`, creating it empty when absent, and waits up to `wait` for
  // its lock; throws SystemError when it cannot be opened or the lock does
  // not come in time.
  LockedFile(const std::string& path, std::chrono::milliseconds wait);
  // Releases the lock and closes the file.
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // The first `limit` bytes of the file (all of it when shorter), and
  // whether more followed. Throws SystemError.
  std::string Read(std::size_t limit, bool& cut);
  // The file's whole content becomes `content`, written through to the
  // disk. A crash in between may leave a part of it, which the reader must
  // take as it comes. Throws SystemError.
  void Replace(std::string_view content);

 private:
  std::string path_;
  intptr_t handle_;
};

}  // namespace pm::platform
