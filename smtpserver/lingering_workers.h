// A few worker threads for short jobs handed over at a high rate (the
// stores of messages). A worker that has finished a job looks for the next
// one for a moment (`linger`) before it sleeps, and one worker at a time
// does so: under load a job is handed over without waking a sleeping thread,
// which on a busy server costs the handing thread more than the job saves
// it. Between bursts every worker sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pm::smtpserver {

class LingeringWorkers {
 public:
  LingeringWorkers(unsigned threads, std::chrono::microseconds linger);
  // Jobs not yet started are dropped; those under way end first.
  ~LingeringWorkers();
  LingeringWorkers(const LingeringWorkers&) = delete;
  LingeringWorkers& operator=(const LingeringWorkers&) = delete;

  // Runs `job` on one of the workers, in the order handed in.
  void Post(std::function<void()> job);

 private:
  void Run();
  // Waits up to `linger_`, without the lock, for a job to be queued.
  void Linger();

  const std::chrono::microseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // under mutex_
  std::atomic<std::size_t> queued_{0};      // jobs_.size(), for lingering without the lock
  bool lingering_ = false;                  // under mutex_: one worker looks for jobs
  int sleeping_ = 0;                        // under mutex_
  bool stopping_ = false;                   // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace pm::smtpserver
