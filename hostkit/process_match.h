// Whether a process of a given executable name runs, for the kit's
// TestProcessExec.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/kit_env.h"

namespace pm::hostkit {

// True when `process` is an instance of the executable `wanted` (a file name
// without folder). Names compare without regard to case; a wanted name ending
// in ".exe" also matches the same name without it (POSIX executables carry no
// suffix). The kernel's short name is consulted only when the system gives
// no other name, and a short name of the full 15 bytes matches the start of
// a longer wanted name.
bool ProcessMatches(const ProcessEntry& process, std::string_view wanted);

// True when a process other than `self` matches `wanted`.
bool OtherProcessRuns(const std::vector<ProcessEntry>& processes, std::string_view wanted, uint32_t self);

// The kit's single-instance test over the running processes. The process
// found last time is looked at first, which spares reading every process
// while the fax application runs (it runs for hours, and the SMTP server
// asks after every connection); failing that, the whole list is read. The
// process found is held where the system allows (platform::ProcessHold), so
// that the question costs one call while it runs. Only the processes of the
// caller's PM_OBJECT_NAMESPACE count, those of none when it has none
// (platform/object_namespace.h).
class InstanceFinder {
 public:
  bool OtherRuns(std::string_view wanted, uint32_t self);

 private:
  std::mutex mutex_;
  std::string last_wanted_;  // these four protected by mutex_
  std::string last_space_;
  uint32_t last_pid_ = 0;
  std::unique_ptr<platform::ProcessHold> held_;  // of last_pid_, when one could be taken
};

}  // namespace pm::hostkit
