#include "hostkit/process_match.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace pm::hostkit {
namespace {

TEST(ProcessMatchTest, MatchesExecutableNames) {
  struct Row {
    const char* name;
    ProcessEntry process;
    const char* wanted;
    bool expected;
  } rows[] = {
      {"same name", {1, {"pelmora.exe"}, ""}, "pelmora.exe", true},
      {"case ignored", {1, {"PELMORA.EXE"}, ""}, "pelmora.exe", true},
      {"POSIX name without .exe", {1, {"pmsmtp"}, ""}, "pmsmtp.exe", true},
      {"second name (argv[0])", {1, {"python3.11", "pelmora.exe"}, ""}, "pelmora.exe", true},
      {"other program", {1, {"pelmora2.exe"}, ""}, "pelmora.exe", false},
      {"suffix only on the process", {1, {"pmsmtp.exe"}, ""}, "pmsmtp", false},
      {"name is only a part", {1, {"pelmora.exe.bak"}, ""}, "pelmora.exe", false},
      {"empty wanted name", {1, {"pelmora.exe"}, ""}, "", false},
      {"short name when nothing else is known", {1, {}, "pelmora.exe"}, "pelmora.exe", true},
      {"short name ignored when the names are known", {1, {"sh"}, "pelmora.exe"}, "pelmora.exe", false},
      {"cut short name of 15 bytes", {1, {}, "a-long-program-"}, "a-long-program-name.exe", true},
      {"shorter short name must match whole", {1, {}, "a-long"}, "a-long-program-name.exe", false},
      {"no names at all", {1, {}, ""}, "pelmora.exe", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ProcessMatches(row.process, row.wanted), row.expected);
  }
}

TEST(ProcessMatchTest, CallingProcessIsNotCounted) {
  const std::vector<ProcessEntry> processes = {{10, {"init"}, ""}, {42, {"pmsmtp"}, ""}};
  EXPECT_FALSE(OtherProcessRuns(processes, "pmsmtp.exe", 42));
  EXPECT_TRUE(OtherProcessRuns(processes, "pmsmtp.exe", 7));
  EXPECT_FALSE(OtherProcessRuns({}, "pmsmtp.exe", 7));
}

#ifndef _WIN32
TEST(ProcessMatchTest, InstanceFinderFollowsARealProcessAndItsEnd) {
  // A program nobody else on the machine is likely to run under that name.
  const std::string name = "pm-finder-" + std::to_string(getpid());
  const std::string link = "/tmp/" + name;
  ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
  char* argv[] = {const_cast<char*>(link.c_str()), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, link.c_str(), nullptr, nullptr, argv, environ), 0);
  // posix_spawn may return before the child has become the program (a
  // busy machine): until then it is listed under this test's own name.
  const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(cmdline);
    std::string first;
    std::getline(in, first, '\0');
    if (first == link) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  InstanceFinder finder;
  const uint32_t self = CurrentProcessId();
  EXPECT_TRUE(finder.OtherRuns(name, self));
  EXPECT_TRUE(finder.OtherRuns(name, self)) << "the remembered process, looked at alone";
  EXPECT_FALSE(finder.OtherRuns(name, static_cast<uint32_t>(child))) << "the asker itself does not count";
  EXPECT_TRUE(finder.OtherRuns(name, self));
  kill(child, SIGKILL);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(finder.OtherRuns(name, self)) << "ended, not yet reaped";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(finder.OtherRuns(name, self));
  unlink(link.c_str());
}
#endif

}  // namespace
}  // namespace pm::hostkit
