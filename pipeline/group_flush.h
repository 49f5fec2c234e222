// The flushes of stores that finish at about the same time, done together
// (group commit). A store hands in the files and folders its message relies
// on and waits; one waiting store flushes everything handed in until then
// for all of them (platform::SyncTogether: every file's data, then each
// folder once), and the stores that arrive meanwhile wait for the next
// round, which one of them runs. A store alone flushes at once and waits for
// no one. No store returns before its own files and folders are flushed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // durable. Throws SystemError, the first failure among its own paths; a
  // failure of another store's path is that store's alone. Any thread.
  void Sync(std::vector<std::string> files, std::vector<std::string> folders);

  // Rounds of flushes run so far, and stores handed in that wait for the
  // next round (for tests).
  uint64_t rounds() const;
  std::size_t waiting() const;

 private:
  struct Request {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool done = false;                          // under mutex_
    std::optional<platform::SystemError> error;  // set before done
  };
  void RunRound(std::vector<Request*>& round);

  const SyncFunction sync_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request*> waiting_;  // under mutex_: handed in, not yet in a round
  bool flushing_ = false;          // under mutex_: a round is under way
  uint64_t rounds_ = 0;            // under mutex_
};

}  // namespace pm::pipeline
