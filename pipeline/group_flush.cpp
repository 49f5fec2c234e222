#include "pipeline/group_flush.h"

#include <algorithm>
#include <set>


namespace pm::pipeline {

GroupFlush::GroupFlush() : sync_(platform::SyncTogether) {}

void GroupFlush::Sync(std::vector<std::string> files, std::vector<std::string> folders) {
  Request me{std::move(files), std::move(folders), false, std::nullopt};
  std::unique_lock lock(mutex_);
  waiting_.push_back(&me);
  while (!me.done) {
    if (flushing_) {
      changed_.wait(lock);
      continue;
    }
    // This store runs the round for everything handed in so far, its own
    // among them.
    flushing_ = true;
    std::vector<Request*> round;
    round.swap(waiting_);
    lock.unlock();
    RunRound(round);
    lock.lock();
    for (Request* request : round) request->done = true;
    flushing_ = false;
    ++rounds_;
    changed_.notify_all();
  }
  if (me.error) throw *me.error;
}

void GroupFlush::RunRound(std::vector<Request*>& round) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::set<std::string> seen_files, seen_folders;
  for (const Request* request : round) {
    for (const std::string& file : request->files)
      if (seen_files.insert(file).second) files.push_back(file);
    for (const std::string& folder : request->folders)
      if (seen_folders.insert(folder).second) folders.push_back(folder);
  }
  const std::vector<platform::SyncFailure> failures = sync_(files, folders);
  if (failures.empty()) return;
  for (Request* request : round) {
    auto own = [request](const std::string& path) {
      return std::find(request->files.begin(), request->files.end(), path) != request->files.end() ||
             std::find(request->folders.begin(), request->folders.end(), path) != request->folders.end();
    };
    for (const platform::SyncFailure& failure : failures) {
      if (own(failure.path)) {
        request->error = failure.error;
        break;
      }
    }
  }
}

uint64_t GroupFlush::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

std::size_t GroupFlush::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace pm::pipeline
