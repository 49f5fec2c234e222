#include "pipeline/group_flush.h"

#include <exception>
#include <set>
#include <unordered_map>

namespace pm::pipeline {

GroupFlush::GroupFlush() : sync_(platform::SyncTogether) {}

void GroupFlush::Sync(std::vector<platform::FileToFlush> files, std::vector<std::string> folders) {
  if (files.empty() && folders.empty()) return;
  Request mine;
  mine.files = std::move(files);
  mine.folders = std::move(folders);
  std::unique_lock lock(mutex_);
  if (flushing_ && quick_) {
    lock.unlock();
    RunBatch({&mine});
    lock.lock();
    ++rounds_;
    if (mine.error) throw *mine.error;
    return;
  }
  queue_.push_back(&mine);
  struct Observed {
    const std::function<void(bool)>& observer;
    Observed(const std::function<void(bool)>& o) : observer(o) {
      if (observer) observer(true);
    }
    ~Observed() {
      if (observer) observer(false);
    }
  };
  // Outside the lock: the observer takes locks of its own. A quick disk
  // keeps its stores busy computing, not waiting.
  const bool slow = !quick_;
  lock.unlock();
  static const std::function<void(bool)> kNone;
  Observed observed(slow ? observer_ : kNone);
  lock.lock();
  // Every entry and byte this store wrote is older than its hand-in: a
  // batch that takes it covers them.
  while (!mine.done && (flushing_ || queue_.front() != &mine)) changed_.wait(lock);
  if (!mine.done) {
    // This store runs the batch for everything handed in so far, its own
    // first among them.
    std::vector<Request*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    flushing_ = true;
    lock.unlock();
    RunBatch(batch);
    lock.lock();
    flushing_ = false;
    ++rounds_;
    changed_.notify_all();
  }
  if (mine.error) throw *mine.error;
}

void GroupFlush::RunBatch(const std::vector<Request*>& batch) {
  // Each path once: stores share their folders, and a file is one store's.
  std::vector<platform::FileToFlush> files;
  std::vector<std::string> folders;
  std::set<std::string> seen_folders;
  for (const Request* request : batch) {
    files.insert(files.end(), request->files.begin(), request->files.end());
    for (const std::string& folder : request->folders)
      if (seen_folders.insert(folder).second) folders.push_back(folder);
  }
  std::unordered_map<std::string, const platform::SystemError*> failed;
  std::vector<platform::SyncFailure> failures;
  const auto start = std::chrono::steady_clock::now();
  try {
    failures = sync_(files, folders);
  } catch (const std::exception& error) {
    // A failure of the batch as a whole (no memory for its handles) is
    // every store's; the stores waiting behind it must still be woken.
    const platform::SystemError* system = dynamic_cast<const platform::SystemError*>(&error);
    const platform::SystemError as_system = system ? *system : platform::SystemError(error.what(), 0);
    std::lock_guard lock(mutex_);
    quick_ = false;
    for (Request* request : batch) {
      request->error = as_system;
      request->done = true;
    }
    return;
  }
  for (const platform::SyncFailure& failure : failures) failed.emplace(failure.path, &failure.error);
  auto first_failure = [&](const Request& request) -> const platform::SystemError* {
    for (const platform::FileToFlush& file : request.files)
      if (auto found = failed.find(file.path); found != failed.end()) return found->second;
    for (const std::string& folder : request.folders)
      if (auto found = failed.find(folder); found != failed.end()) return found->second;
    return nullptr;
  };
  const bool quick = std::chrono::steady_clock::now() - start < kQuickBatch;
  std::lock_guard lock(mutex_);
  quick_ = quick;
  for (Request* request : batch) {
    if (const platform::SystemError* error = first_failure(*request)) request->error = *error;
    request->done = true;
  }
}

uint64_t GroupFlush::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

std::size_t GroupFlush::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace pm::pipeline
