// Where the tests find the lingering helper (lingering_helper.cpp), and a
// bounded wait for a process it left to end. Test code only.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/process_list.h"

namespace pm::platform::testing {

// The build puts the helper beside the test programs of platform/.
inline std::string LingeringHelperPath() {
#ifdef _WIN32
  return DirectoryOf(ExecutablePath()) + "lingering_helper.exe";
#else
  return DirectoryOf(ExecutablePath()) + "lingering_helper";
#endif
}

// Whether the process held has ended within a few seconds.
inline bool EndsSoon(const ProcessHold& hold) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hold.Running()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pm::platform::testing
