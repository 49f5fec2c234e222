// The flushes of stores that finish at about the same time, shared (group
// commit). A store flushes the data of its own files at once, beside the
// other stores' (platform::SyncTogether), which the system serves together;
// then it hands in the folders whose entries it relies on, one by one, and
// waits: one waiting store flushes the folder once for every store that
// handed it in until then, and the stores that arrive meanwhile wait for
// the folder's next round, which one of them runs. Each folder has rounds
// of its own: temp's and spool's overlap. A store alone flushes at once and waits for no one. No
// store returns before its own files and folders are flushed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync_together.h"

namespace pm::pipeline {

class GroupFlush {
 public:
  // How a round flushes its paths; platform::SyncTogether unless a test
  // gives another.
  using SyncFunction = std::function<std::vector<platform::SyncFailure>(const std::vector<std::string>& files,
                                                                        const std::vector<std::string>& folders)>;
  GroupFlush();
  explicit GroupFlush(SyncFunction sync) : sync_(std::move(sync)) {}
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;

  // Blocks until every file in `files`, then every folder in `folders`, is
  // durable. Throws SystemError, the first failure among its own paths (a
  // file that fails is thrown before any folder is flushed); a failure of
  // another store's path is that store's alone. Any thread.
  void Sync(std::vector<std::string> files, std::vector<std::string> folders);

  // Rounds of folder flushes run so far, and stores handed in that wait for
  // the next round (for tests).
  uint64_t rounds() const;
  std::size_t waiting() const;

 private:
  void SyncFolder(const std::string& dir);

  // One folder's flushes. Each store that hands the folder in takes the
  // next number; a round covers every number taken before it started.
  struct Folder {
    uint64_t requested = 0;  // the last number taken
    uint64_t flushed = 0;    // numbers up to this one are durable
    uint64_t failed = 0;     // the round that covered up to this one failed
    uint64_t in_round = 0;   // covered by the round under way (0: none)
    bool flushing = false;
    std::optional<platform::SystemError> error;  // of the failed round
  };

  const SyncFunction sync_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Folder> folders_;  // under mutex_; a few folders (temp, spool)
  uint64_t rounds_ = 0;                    // under mutex_
};

}  // namespace pm::pipeline
