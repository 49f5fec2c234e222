#include "smtpserver/lingering_workers.h"

#include <utility>

namespace pm::smtpserver {

LingeringWorkers::LingeringWorkers(unsigned threads, std::chrono::microseconds linger) : linger_(linger) {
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
    wake = !lingering_ && sleeping_ > 0;
  }
  if (wake) wake_.notify_one();
}

void LingeringWorkers::Linger() {
  const auto until = std::chrono::steady_clock::now() + linger_;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void LingeringWorkers::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_ && !lingering_) {
      lingering_ = true;
      lock.unlock();
      Linger();
      lock.lock();
      lingering_ = false;
    }
    while (jobs_.empty() && !stopping_) {
      ++sleeping_;
      wake_.wait(lock);
      --sleeping_;
    }
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    // Another job waits and nobody looks for it: a sleeper takes it.
    if (!jobs_.empty() && !lingering_ && sleeping_ > 0) wake_.notify_one();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace pm::smtpserver
