#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/exe_path.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#include <process.h>
#define getpid _getpid

#include "platform/ascii.h"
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
// A child of this process that waits to be killed; once ended it stays a
// zombie (ended, not yet reaped) until it is reaped.
class PausedChild {
 public:
  PausedChild() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~PausedChild() { Reap(); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  bool started() const { return pid_ > 0; }
  bool EndAsZombie() {
    kill(pid_, SIGKILL);
    siginfo_t ended{};
    return waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT) == 0;
  }
  void Reap() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

TEST(ProcessListTest, AChildIsListedWithItsNamesAndLeftOutOnceItEnded) {
  PausedChild child;
  ASSERT_TRUE(child.started());
  const std::optional<ProcessNames> running = ReadProcess(child.pid());
  // Ended but not yet reaped: a zombie, which no list may count as running.
  ASSERT_TRUE(child.EndAsZombie());
  const std::optional<ProcessNames> zombie = ReadProcess(child.pid());
  const std::vector<ProcessNames> all = ListProcesses();
  child.Reap();

  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->executable, ExecutablePath());
  EXPECT_EQ(running->argv0.substr(running->argv0.rfind('/') + 1), OwnFileName());
  EXPECT_EQ(running->short_name, OwnFileName().substr(0, 15));
  EXPECT_FALSE(zombie.has_value());
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](const ProcessNames& p) { return p.pid == child.pid(); }));
}

TEST(ProcessHoldTest, HoldsAChildUntilItEndsAndNeverAnEndedOne) {
  PausedChild child;
  ASSERT_TRUE(child.started());
  std::unique_ptr<ProcessHold> held = ProcessHold::Take(child.pid());
  const bool running_before = held && held->Running();
  ASSERT_TRUE(child.EndAsZombie());
  const bool running_as_zombie = held && held->Running();
  std::unique_ptr<ProcessHold> of_zombie = ProcessHold::Take(child.pid());
  child.Reap();

  ASSERT_NE(held, nullptr) << "pidfd_open is there on every kernel the programs support";
  EXPECT_EQ(held->names().pid, child.pid());
  EXPECT_EQ(held->names().executable, ExecutablePath());
  EXPECT_TRUE(running_before);
  EXPECT_FALSE(running_as_zombie);
  EXPECT_EQ(of_zombie, nullptr);
  EXPECT_EQ(ProcessHold::Take(child.pid()), nullptr) << "reaped";
}

TEST(ProcessListTest, FindsAnotherCopyWithItsPath) {
  PausedChild child;
  ASSERT_TRUE(child.started());
  const std::vector<RunningProcess> found = OtherProcessesNamed(OwnFileName());
  child.Reap();
  ASSERT_TRUE(Lists(found, child.pid()));
  for (const RunningProcess& process : found) {
    if (process.pid != child.pid()) continue;
    EXPECT_EQ(process.path, ExecutablePath());
  }
}
#else
TEST(ProcessHoldTest, HoldsAChildUntilItEnds) {
  // The child waits, suspended, for what the test does to it.
  std::string command = "\"" + ExecutablePath() + "\" --gtest_list_tests";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                             &startup, &child));
  std::unique_ptr<ProcessHold> held = ProcessHold::Take(child.dwProcessId);
  const bool running_before = held && held->Running();
  TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, INFINITE);
  const bool running_after = held && held->Running();
  std::unique_ptr<ProcessHold> of_ended = ProcessHold::Take(child.dwProcessId);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);

  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->names().pid, child.dwProcessId);
  EXPECT_TRUE(EqualsIgnoreCase(held->names().executable, OwnFileName())) << held->names().executable;
  EXPECT_TRUE(running_before);
  EXPECT_FALSE(running_after);
  EXPECT_EQ(of_ended, nullptr) << "an ended process that another handle keeps";
}
#endif

}  // namespace
}  // namespace pm::platform
