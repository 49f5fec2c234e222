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

TEST(ProcessListTest, ListsThisProcessByItsFileName) {
  const uint32_t self = static_cast<uint32_t>(getpid());
  const std::vector<ProcessNames> all = ListProcesses();
  const auto own = std::find_if(all.begin(), all.end(), [&](const ProcessNames& p) { return p.pid == self; });
  ASSERT_NE(own, all.end());
  const std::string& executable = own->executable;
  EXPECT_EQ(executable.substr(executable.find_last_of("\\/") + 1), OwnFileName());
}

#ifndef _WIN32
TEST(ProcessListTest, AChildIsListedWithItsNamesAndLeftOutOnceItEnded) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const uint32_t pid = static_cast<uint32_t>(child);
  const std::optional<ProcessNames> running = ReadProcess(pid);
  kill(child, SIGKILL);
  // Ended but not yet reaped: a zombie, which no list may count as running.
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  const std::optional<ProcessNames> zombie = ReadProcess(pid);
  const std::vector<ProcessNames> all = ListProcesses();
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->executable, ExecutablePath());
  EXPECT_EQ(running->argv0.substr(running->argv0.rfind('/') + 1), OwnFileName());
  EXPECT_EQ(running->short_name, OwnFileName().substr(0, 15));
  EXPECT_FALSE(zombie.has_value());
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](const ProcessNames& p) { return p.pid == pid; }));
}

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
