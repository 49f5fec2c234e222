#include "hostkit/testing/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pm::hostkit::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> strings{path};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
    started_ = true;
    handle_ = pid;
  }
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::Stop() {
  if (!started_) return;
  kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(handle_), &status, 0);
  started_ = false;
}

}  // namespace pm::hostkit::testing
