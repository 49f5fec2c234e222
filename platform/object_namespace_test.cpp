#include "platform/object_namespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#define getpid _getpid
#endif

namespace pm::platform {
namespace {

void SetNamespace(const char* value) {
#ifdef _WIN32
  // _putenv_s also sets the process's environment block, which the
  // Windows implementation reads.
  _putenv_s("PM_OBJECT_NAMESPACE", value ? value : "");
#else
  if (value) setenv("PM_OBJECT_NAMESPACE", value, 1);
  else unsetenv("PM_OBJECT_NAMESPACE");
#endif
}

// Sets PM_OBJECT_NAMESPACE for one test and puts back what was there.
class NamespaceScope {
 public:
  NamespaceScope() {
    if (const char* old = std::getenv("PM_OBJECT_NAMESPACE")) saved_ = old;
  }
  ~NamespaceScope() { SetNamespace(saved_ ? saved_->c_str() : nullptr); }

 private:
  std::optional<std::string> saved_;
};

std::string OwnSpace(const char* what) { return std::string("pm-ns-") + what + "-" + std::to_string(getpid()); }

TEST(ObjectNamespaceTest, ReadsTheVariable) {
  NamespaceScope scope;
  SetNamespace(nullptr);
  EXPECT_EQ(ObjectNamespace(), "");
  SetNamespace("run-7");
  EXPECT_EQ(ObjectNamespace(), "run-7");
}

TEST(ObjectNamespaceTest, EmptyNamespaceHoldsNoProcess) {
  NamespaceScope scope;
  SetNamespace(OwnSpace("self").c_str());
  MarkNamespaceMember();
  EXPECT_FALSE(ProcessInNamespace(static_cast<uint32_t>(getpid()), ""));
}

#ifdef _WIN32
// A marked process is a member of its own namespace only.
TEST(ObjectNamespaceTest, MarkedProcessIsAMemberOfItsNamespace) {
  NamespaceScope scope;
  const std::string space = OwnSpace("marked");
  const uint32_t self = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(ProcessInNamespace(self, space)) << "not marked yet";
  SetNamespace(space.c_str());
  MarkNamespaceMember();
  EXPECT_TRUE(ProcessInNamespace(self, space));
  EXPECT_FALSE(ProcessInNamespace(self, space + "x"));
  EXPECT_FALSE(ProcessInNamespace(self + 4, space)) << "another process id";
}
#else
// A child started with a namespace in its environment is a member of that
// namespace and of no other, and of none once it has ended.
TEST(ObjectNamespaceTest, ChildIsAMemberOfTheNamespaceItWasStartedWith) {
  const std::string space = OwnSpace("child");
  std::string variable = "PM_OBJECT_NAMESPACE=" + space;
  std::string other = "PM_OTHER=PM_OBJECT_NAMESPACE=" + space + "x";
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  char* envp[] = {other.data(), variable.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
  const uint32_t pid = static_cast<uint32_t>(child);
  // posix_spawn returns while the kernel still sets up the new program's
  // environment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ProcessInNamespace(pid, space) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ProcessInNamespace(pid, space));
  EXPECT_FALSE(ProcessInNamespace(pid, space + "x")) << "only the variable's own entry counts";
  EXPECT_FALSE(ProcessInNamespace(pid, space.substr(0, space.size() - 1)));
  EXPECT_FALSE(ProcessInNamespace(static_cast<uint32_t>(getpid()), space));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(ProcessInNamespace(pid, space));
}
#endif

}  // namespace
}  // namespace pm::platform
