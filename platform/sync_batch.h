// Group commit of the flushes to the disk made on one thread. A program that
// stores many small files one after the other and owes nobody an answer
// until the last of them (mailpull before its DELE commands) opens a
// SyncBatch: while it is open, SyncFile, SyncDirectory and AppendFile::Sync
// called on the same thread note what is to be flushed (a duplicate of the
// file's handle, the folder's name) instead of waiting for the disk, and
// Commit makes all of it durable at once, the files before their folders.
//
// Nothing else changes: the files are written, renamed and closed as
// before, and other threads (pmsmtp's stores) flush as they always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace pm::platform {

class SyncBatch {
 public:
  // At most this many files wait; the next one commits the batch first, so
  // that a batch never holds more handles than a process may open.
  static constexpr std::size_t kMaxPendingFiles = 256;

  // Opens the batch of this thread; a thread has one at a time (a second
  // one throws std::logic_error).
  SyncBatch();
  // Flushes what is still pending, dropping a failure: a caller that must
  // know calls Commit first.
  ~SyncBatch();
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  // Makes every file and folder noted so far durable. Throws SystemError
  // with the first failure; nothing is pending afterwards either way.
  void Commit();

  std::size_t pending_files() const { return files_.size(); }
  std::size_t pending_folders() const { return folders_.size(); }

  // For the file services: the open batch of this thread, or null.
  static SyncBatch* OfThisThread();
  // Notes a file by its open handle (duplicated here; the caller keeps and
  // closes its own), or by its path. Throw SystemError when the file cannot
  // be opened again.
  void AddHandle(std::intptr_t handle, const std::string& path);
  void AddPath(const std::string& path);
  void AddFolder(const std::string& dir) { folders_.insert(dir); }

 private:
  struct Pending {
    std::intptr_t handle;
    std::string path;  // for the error text
  };
  void Add(Pending file);

  std::vector<Pending> files_;
  std::set<std::string> folders_;
};

}  // namespace pm::platform
