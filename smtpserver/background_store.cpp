/*
 * Counts the stores under way and wakes the waiters when one ends; one mutex guards the count and
 * the `finished` flags, and each waiter rechecks its own condition.
 */
#include "smtpserver/background_store.h"

namespace pm::smtpserver {

void StoreGate::Started() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++under_way_;
}

void StoreGate::Finished(BackgroundStore& store) {
  std::lock_guard<std::mutex> lock(mutex_);
  store.finished = true;
  --under_way_;
  // Under the lock: a waiter that wakes may release the gate at once.
  changed_.notify_all();
}

void StoreGate::Wait(const BackgroundStore& store) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&store] { return store.finished; });
}

bool StoreGate::WaitUntil(const BackgroundStore& store, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate has the last word at the deadline, so a store finished by then gives true.
  return changed_.wait_until(lock, deadline, [&store] { return store.finished; });
}

void StoreGate::WaitAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return under_way_ == 0; });
}

}  // namespace pm::smtpserver
