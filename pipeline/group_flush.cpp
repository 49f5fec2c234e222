#include "pipeline/group_flush.h"

#include <exception>
#include <set>
#include <unordered_map>

namespace pm::pipeline {

namespace {

// Tells the observer of a wait for the disk, from its start to its end.
class ObservedWait {
 public:
  ObservedWait(const std::function<void(bool)>& observer, bool slow) : observer_(slow ? &observer : nullptr) {
    if (observer_ && *observer_) (*observer_)(true);
  }
  ~ObservedWait() {
    if (observer_ && *observer_) (*observer_)(false);
  }
  ObservedWait(const ObservedWait&) = delete;
  ObservedWait& operator=(const ObservedWait&) = delete;

 private:
  const std::function<void(bool)>* observer_;
};

}  // namespace

GroupFlush::GroupFlush() : sync_(platform::SyncTogether) {}

void GroupFlush::Sync(std::vector<platform::FileToFlush> files, std::vector<std::string> folders) {
  if (files.empty() && folders.empty()) return;
  // A quick disk keeps its stores computing, not waiting.
  ObservedWait observed(observer_, !quick_.load(std::memory_order_relaxed));
  // A file is this store's alone: its flush runs at once, beside those of
  // the other stores, which the system serves together; one thread that
  // flushed them one after the other would wait for the disk once per file.
  if (!files.empty()) {
    const std::vector<platform::SyncFailure> failures = sync_(files, {});
    if (!failures.empty()) throw failures.front().error;
  }
  if (folders.empty()) return;

  Request mine;
  mine.folders = std::move(folders);
  std::unique_lock lock(mutex_);
  if (flushing_ && quick_.load(std::memory_order_relaxed)) {
    lock.unlock();
    RunBatch({&mine});
    lock.lock();
    ++rounds_;
    if (mine.error) throw *mine.error;
    return;
  }
  queue_.push_back(&mine);
  // Every entry this store made is older than its hand-in: a batch that
  // takes it covers them.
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
  // Each folder once: the stores share them.
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const Request* request : batch)
    for (const std::string& folder : request->folders)
      if (seen.insert(folder).second) folders.push_back(folder);
  std::vector<platform::SyncFailure> failures;
  const auto start = std::chrono::steady_clock::now();
  try {
    failures = sync_({}, folders);
  } catch (const std::exception& error) {
    // A failure of the batch as a whole (no memory) is every store's; the
    // stores waiting behind it must still be woken.
    const auto* system = dynamic_cast<const platform::SystemError*>(&error);
    const platform::SystemError as_system = system ? *system : platform::SystemError(error.what(), 0);
    quick_.store(false, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    for (Request* request : batch) {
      request->error = as_system;
      request->done = true;
    }
    return;
  }
  quick_.store(std::chrono::steady_clock::now() - start < kQuickBatch, std::memory_order_relaxed);
  std::unordered_map<std::string, const platform::SystemError*> failed;
  for (const platform::SyncFailure& failure : failures) failed.emplace(failure.path, &failure.error);
  std::lock_guard lock(mutex_);
  for (Request* request : batch) {
    for (const std::string& folder : request->folders) {
      if (auto found = failed.find(folder); found != failed.end()) {
        request->error = *found->second;
        break;
      }
    }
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
