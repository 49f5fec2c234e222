#include "platform/object_namespace.h"
#include "platform/object_namespace_for_tests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

using testing::ObjectNamespaceScope;
using testing::SetObjectNamespace;

std::string OwnSpace(const char* what) { return std::string("pm-ns-") + what + "-" + std::to_string(getpid()); }

TEST(ObjectNamespaceTest, ReadsTheVariable) {
  ObjectNamespaceScope scope;
  SetObjectNamespace(nullptr);
  EXPECT_EQ(ObjectNamespace(), "");
  SetObjectNamespace("run-7");
  EXPECT_EQ(ObjectNamespace(), "run-7");
}

#ifdef _WIN32
// A marked process is a member of its own namespace only, and no longer of
// none.
TEST(ObjectNamespaceTest, MarkedProcessIsAMemberOfItsNamespace) {
  ObjectNamespaceScope scope;
  const std::string space = OwnSpace("marked");
  const uint32_t self = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(ProcessInNamespace(self, space)) << "not marked yet";
  EXPECT_TRUE(ProcessInNamespace(self, "")) << "not marked yet";
  SetObjectNamespace(space.c_str());
  MarkNamespaceMember();
  EXPECT_TRUE(ProcessInNamespace(self, space));
  EXPECT_FALSE(ProcessInNamespace(self, space + "x"));
  EXPECT_FALSE(ProcessInNamespace(self, ""));
  EXPECT_FALSE(ProcessInNamespace(self + 4, space)) << "another process id";
}
#else
// A child of `environment` ("NAME=value" entries), killed and reaped at the end.
class SleepingChild {
 public:
  explicit SleepingChild(std::vector<std::string> environment) : environment_(std::move(environment)) {
    std::vector<char*> envp;
    for (std::string& entry : environment_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    started_ = posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp.data()) == 0;
  }
  ~SleepingChild() { End(); }
  void End() {
    if (!started_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    started_ = false;
  }
  bool started() const { return started_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  std::vector<std::string> environment_;
  pid_t pid_ = 0;
  bool started_ = false;
};

// posix_spawn returns while the kernel still sets up the new program's
// environment: waits (bounded) until the child's environment is its own
// (every child here has a PM_ entry first).
void AwaitEnvironment(const SleepingChild& child) {
  const std::string path = "/proc/" + std::to_string(child.pid()) + "/environ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream environ(path, std::ios::binary);
    std::string first;
    std::getline(environ, first, '\0');
    if (first.rfind("PM_", 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ObjectNamespaceTest, ChildrenBelongToTheNamespaceTheyWereStartedWith) {
  const std::string space = OwnSpace("child");
  struct Row {
    const char* what;
    std::vector<std::string> environment;
    bool in_space;
    bool in_none;
  } rows[] = {
      {"started in it", {"PM_OTHER=PM_OBJECT_NAMESPACE=" + space + "x", "PM_OBJECT_NAMESPACE=" + space}, true, false},
      {"in another one", {"PM_OBJECT_NAMESPACE=" + space + "x"}, false, false},
      {"in one that is a part of it", {"PM_OBJECT_NAMESPACE=" + space.substr(0, space.size() - 1)}, false, false},
      {"in none", {"PM_OTHER=1"}, false, true},
      {"with an empty one", {"PM_OBJECT_NAMESPACE="}, false, true},
      {"the first entry counts", {"PM_OBJECT_NAMESPACE=" + space, "PM_OBJECT_NAMESPACE="}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SleepingChild child(row.environment);
    ASSERT_TRUE(child.started());
    AwaitEnvironment(child);
    EXPECT_EQ(ProcessInNamespace(child.pid(), space), row.in_space);
    EXPECT_EQ(ProcessInNamespace(child.pid(), ""), row.in_none);
    child.End();
    EXPECT_FALSE(ProcessInNamespace(child.pid(), space)) << "ended";
  }
}
#endif

}  // namespace
}  // namespace pm::platform
