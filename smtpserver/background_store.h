// The stores of messages that pmsmtp runs off its thread while other
// connections wait to be served (SessionHost::StoreMessage), and the waits of
// the program's thread for them: a stop (bounded), a change of the settings
// the store reads, the end of the server. A disconnect never waits. A store writes and flushes files and tasks; the program's thread
// meanwhile goes on reading, answering and decoding for the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace pm::smtpserver {

// One message's store, shared by the worker and the program's thread.
struct BackgroundStore {
  // Its full-log lines, in order; the program's thread writes them once
  // the store has finished, before the reply.
  std::vector<std::string> lines;
  bool stored = false;
  bool finished = false;  // under the gate's lock
};

class StoreGate {
 public:
  // On the program's thread, before the work is handed to a worker.
  void Started();
  // On the worker, as the last use of `store` there.
  void Finished(BackgroundStore& store);
  // On the program's thread: until the worker has finished `store` / every
  // store started.
  void Wait(const BackgroundStore& store);
  // The same, up to `deadline`; true when it has finished.
  bool WaitUntil(const BackgroundStore& store, std::chrono::steady_clock::time_point deadline);
  void WaitAll();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int under_way_ = 0;
};

}  // namespace pm::smtpserver
