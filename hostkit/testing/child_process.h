// Test helper: a child process started without a shell and ended by the
// test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pm::hostkit::testing {

class ChildProcess {
 public:
  // Starts `path` with `args`; running() is false when that failed.
  ChildProcess(const std::string& path, const std::vector<std::string>& args);
  ~ChildProcess();  // ends the child if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return started_; }
  // Ends the child and waits until it is gone.
  void Stop();

 private:
  bool started_ = false;
  intptr_t handle_ = 0;  // pid on POSIX, process HANDLE on Windows
};

}  // namespace pm::hostkit::testing
