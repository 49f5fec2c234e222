// The names held by one folder, for a caller that asks again and again (the
// numbering of saved attachments asks at every attachment, and a busy temp
// folder holds hundreds of files). On Linux the folder is listed once and
// then followed through inotify: asking costs one read of the event queue
// instead of a walk over every entry, and gives what a listing at that
// moment would give. Whenever the events cannot be trusted (the queue
// overflowed, the folder was removed or moved away, no watch could be set
// up) the folder is listed again. On Windows every call lists the folder.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace pm::platform {

class FolderNames {
 public:
  // `dir` as ListDirectoryNames takes it.
  explicit FolderNames(std::string dir);
  ~FolderNames();
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  const std::string& dir() const { return dir_; }

  // The names ListDirectoryNames(dir) would give now; empty when the folder
  // does not exist or cannot be read. Never fails.
  const std::unordered_set<std::string>& Current();

 private:
  void Relist();
  bool ApplyEvents();

  std::string dir_;
  std::unordered_set<std::string> names_;
  std::intptr_t queue_ = -1;  // inotify descriptor (Linux)
  int watch_ = -1;
  bool following_ = false;
};

}  // namespace pm::platform
