// A few worker threads for short jobs handed over at a high rate (the
// stores of messages). A worker that has finished a job looks for the next
// one for a moment (`linger`) before it sleeps, and one worker at a time
// does so: under load a job is handed over without waking a sleeping thread,
// which on a busy server costs the handing thread more than the job saves
// it. Between bursts every worker sleeps. At most `active` jobs run at once
// unless some of them wait for the disk (WaitingOnThisThread): a job that
// waits leaves its processor to another, so jobs that wait together (the
// stores that share a flush) are not held up by the processor count, and
// jobs that only compute do not crowd out the thread that hands them in.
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
  LingeringWorkers(unsigned threads, unsigned active, std::chrono::microseconds linger);
  // Jobs not yet started are dropped; those under way end first.
  ~LingeringWorkers();
  LingeringWorkers(const LingeringWorkers&) = delete;
  LingeringWorkers& operator=(const LingeringWorkers&) = delete;

  // Runs `job` on one of the workers, in the order handed in.
  void Post(std::function<void()> job);

  // Called by a job that begins (true) or ends (false) a wait for the
  // disk; nothing on a thread that is no worker of a LingeringWorkers.
  static void WaitingOnThisThread(bool waiting);

 private:
  void Run();
  // Waits up to `linger_`, without the lock, for a job to be queued.
  void Linger();
  void Waiting(bool waiting);
  // Under mutex_: another job may start now.
  bool MayStart() const { return running_ - waiting_ < active_; }

  const unsigned active_;
  const std::chrono::microseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // under mutex_
  std::atomic<std::size_t> queued_{0};      // jobs_.size(), for lingering without the lock
  bool lingering_ = false;                  // under mutex_: one worker looks for jobs
  int sleeping_ = 0;                        // under mutex_
  unsigned running_ = 0;                    // under mutex_: jobs under way
  unsigned waiting_ = 0;                    // under mutex_: of them, waiting for the disk
  bool stopping_ = false;                   // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace pm::smtpserver
