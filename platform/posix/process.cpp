#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace pm::platform {

namespace {

// The programs started here that have not been reaped yet.
std::mutex started_mutex;
std::vector<pid_t> started;

// Reaps the started programs that have ended; the others stay listed.
void ReapEnded() {
  for (auto it = started.begin(); it != started.end();) {
    int status = 0;
    const pid_t done = waitpid(*it, &status, WNOHANG);
    // done == -1 (ECHILD): someone else reaped it; forget it as well.
    if (done == 0) {
      ++it;
    } else {
      it = started.erase(it);
    }
  }
}

// The descriptors above the standard three are closed in the child: the
// program must not keep our listening socket or a client's connection open
// after we have closed them.
int CloseInheritedDescriptors(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return errno;
  const int own = dirfd(fds);
  int result = 0;
  while (const dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (!end || *end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
    if ((result = posix_spawn_file_actions_addclose(&actions, static_cast<int>(fd))) != 0) break;
  }
  closedir(fds);
  return result;
#endif
}

}  // namespace

bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::lock_guard<std::mutex> lock(started_mutex);
  ReapEnded();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) {
    errno = error;
    return false;
  }
  error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    errno = error;
    return false;
  }
  // A session of its own: a signal to our terminal or process group (Ctrl+C)
  // does not reach the program, and it runs on after we end. No signal is
  // blocked in it, whatever our own mask.
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  error = CloseInheritedDescriptors(actions);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return false;
  }
  started.push_back(pid);
  return true;
}

}  // namespace pm::platform
