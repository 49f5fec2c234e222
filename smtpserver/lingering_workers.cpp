#include "smtpserver/lingering_workers.h"

#include <utility>

namespace pm::smtpserver {

namespace {
// The workers this thread belongs to, when it is one of them.
thread_local LingeringWorkers* this_threads_workers = nullptr;
}  // namespace

LingeringWorkers::LingeringWorkers(unsigned threads, unsigned active, std::chrono::microseconds linger)
    : active_(active == 0 ? 1 : active), linger_(linger) {
  for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) threads_.emplace_back([this] { Run(); });
}

LingeringWorkers::~LingeringWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void LingeringWorkers::Post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    // A lingering worker takes it; otherwise one that sleeps is woken.
    wake = !lingering_ && sleeping_ > 0 && MayStart();
  }
  if (wake) wake_.notify_one();
}

void LingeringWorkers::Linger() {
  const auto until = std::chrono::steady_clock::now() + linger_;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void LingeringWorkers::WaitingOnThisThread(bool waiting) {
  if (this_threads_workers) this_threads_workers->Waiting(waiting);
}

void LingeringWorkers::Waiting(bool waiting) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting) {
      ++waiting_;
      // Its processor is free for a job that waits.
      wake = !jobs_.empty() && !lingering_ && sleeping_ > 0 && MayStart();
    } else {
      --waiting_;
    }
  }
  if (wake) wake_.notify_one();
}

void LingeringWorkers::Run() {
  this_threads_workers = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_ && !lingering_) {
      lingering_ = true;
      lock.unlock();
      Linger();
      lock.lock();
      lingering_ = false;
    }
    while ((jobs_.empty() || !MayStart()) && !stopping_) {
      ++sleeping_;
      wake_.wait(lock);
      --sleeping_;
    }
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    ++running_;
    // Another job waits and nobody looks for it: a sleeper takes it.
    if (!jobs_.empty() && !lingering_ && sleeping_ > 0 && MayStart()) wake_.notify_one();
    lock.unlock();
    job();
    lock.lock();
    --running_;
  }
}

}  // namespace pm::smtpserver
