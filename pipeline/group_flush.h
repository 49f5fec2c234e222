// The flushes of stores that finish at about the same time, shared (group
// commit). A store flushes the data of its own files at once, beside the
// other stores' (platform::SyncTogether), which the system serves together.
// Then it hands in the folders whose entries it relies on and waits: when
// no batch is under way, the first store waiting takes every hand-in made
// until then and flushes each folder named once for all of them; the stores
// that arrive meanwhile wait for the next batch, which the first of them
// runs. A store alone flushes at once and waits for no one. A disk whose
// last batch took less than kQuickBatch (a RAM disk) gains nothing from the
// wait, which costs more than the flush: there a store that finds a batch
// under way flushes its folders beside it. No store returns before its own
// files and folders are flushed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync_together.h"

namespace pm::pipeline {

class GroupFlush {
 public:
  // How a batch flushes its paths; platform::SyncTogether unless a test
  // gives another.
  using SyncFunction = std::function<std::vector<platform::SyncFailure>(
      const std::vector<platform::FileToFlush>& files, const std::vector<std::string>& folders)>;
  GroupFlush();
  explicit GroupFlush(SyncFunction sync) : sync_(std::move(sync)) {}
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;

  // Blocks until every file in `files`, then every folder in `folders`, is
  // durable; an open file in `files` must stay open until it returns.
  // Throws SystemError, the first failure among its own paths (a
  // failing file before a failing folder); a failure of another store's
  // path is that store's alone. Any thread.
  void Sync(std::vector<platform::FileToFlush> files, std::vector<std::string> folders);

  // Told on the store's thread when a store begins (true) and ends (false)
  // its flushes on a disk that is not quick. Set before the first Sync().
  void set_wait_observer(std::function<void(bool waiting)> observer) { observer_ = std::move(observer); }

  // Batches of folder flushes run so far, and stores handed in that wait
  // for the next batch (for tests).
  uint64_t rounds() const;
  std::size_t waiting() const;
  // Whether the last batch was quicker than kQuickBatch (for tests).
  bool quick() const { return quick_.load(std::memory_order_relaxed); }

  // A batch this quick says that waiting for the next one costs more than
  // flushing alone: the waking of a thread takes some 10 to 50 µs, a flush
  // on a RAM disk a few µs, on a disk hundreds.
  static constexpr std::chrono::microseconds kQuickBatch{100};

 private:
  // One store's folders; lives on the stack of its Sync() call, which does
  // not return before `done`.
  struct Request {
    std::vector<std::string> folders;
    bool done = false;                           // under mutex_
    std::optional<platform::SystemError> error;  // under mutex_, once done
  };
  // Flushes the folders of `batch`, each once, and tells each request its
  // own outcome; notes whether the disk was quick.
  void RunBatch(const std::vector<Request*>& batch);

  const SyncFunction sync_;
  std::function<void(bool)> observer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request*> queue_;      // under mutex_: handed in, not yet in a batch
  bool flushing_ = false;           // under mutex_: a batch is under way
  std::atomic<bool> quick_{false};  // the last batch took less than kQuickBatch
  uint64_t rounds_ = 0;             // under mutex_
};

}  // namespace pm::pipeline
