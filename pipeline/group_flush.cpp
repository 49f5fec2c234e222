#include "pipeline/group_flush.h"

#include <algorithm>

namespace pm::pipeline {

GroupFlush::GroupFlush() : sync_(platform::SyncTogether) {}

void GroupFlush::Sync(std::vector<std::string> files, std::vector<std::string> folders) {
  // A file is this store's alone: its flush runs at once, beside those of
  // the other stores, which the system can serve in one go.
  if (!files.empty()) {
    const std::vector<platform::SyncFailure> failures = sync_(files, {});
    if (!failures.empty()) throw failures.front().error;
  }
  for (const std::string& folder : folders) SyncFolder(folder);
}

void GroupFlush::SyncFolder(const std::string& dir) {
  std::unique_lock lock(mutex_);
  Folder& folder = folders_[dir];
  // Every entry this store made in the folder is older than this number: a
  // flush that starts after it was taken covers them.
  const uint64_t mine = ++folder.requested;
  for (;;) {
    if (folder.flushed >= mine) return;
    if (folder.failed >= mine) throw *folder.error;
    if (folder.flushing) {
      changed_.wait(lock);
      continue;
    }
    // This store runs the round for everything handed in so far, its own
    // among them.
    folder.flushing = true;
    const uint64_t covers = folder.requested;
    folder.in_round = covers;
    lock.unlock();
    const std::vector<platform::SyncFailure> failures = sync_({}, {dir});
    lock.lock();
    folder.flushing = false;
    ++rounds_;
    if (failures.empty()) {
      folder.flushed = covers;
    } else {
      folder.failed = covers;
      folder.error = failures.front().error;
    }
    folder.in_round = 0;
    changed_.notify_all();
  }
}

uint64_t GroupFlush::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

std::size_t GroupFlush::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [dir, folder] : folders_)
    count += folder.requested - std::max({folder.flushed, folder.failed, folder.in_round});
  return count;
}

}  // namespace pm::pipeline
