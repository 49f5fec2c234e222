#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/exe_path.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#define getpid _getpid
#endif

namespace pm::platform {
namespace {

std::string OwnFileName() {
  const std::string path = ExecutablePath();
  return path.substr(path.find_last_of("\\/") + 1);
}

bool Lists(const std::vector<RunningProcess>& processes, uint32_t pid) {
  return std::any_of(processes.begin(), processes.end(), [&](const RunningProcess& p) { return p.pid == pid; });
}

TEST(ProcessListTest, NeverListsThisProcess) {
  const uint32_t self = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(Lists(OtherProcessesNamed(OwnFileName()), self));
  EXPECT_TRUE(OtherProcessesNamed("pm-no-such-program").empty());
}

#ifndef _WIN32
TEST(ProcessListTest, FindsAnotherCopyWithItsPath) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const std::vector<RunningProcess> found = OtherProcessesNamed(OwnFileName());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(Lists(found, static_cast<uint32_t>(child)));
  for (const RunningProcess& process : found) {
    if (process.pid != static_cast<uint32_t>(child)) continue;
    EXPECT_EQ(process.path, ExecutablePath());
  }
}
#endif

}  // namespace
}  // namespace pm::platform
