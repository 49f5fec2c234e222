#include "platform/testing/copy_of_self.h"

#include <spawn.h>
#include <unistd.h>

#include "platform/exe_path.h"

extern char** environ;

namespace pm::platform::testing {

bool StartCopyOfSelf(const std::vector<std::string>& arguments, bool detached) {
  std::vector<std::string> words{ExecutablePath()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (detached) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // Descriptors 0 to 2 go to the copy as they are.
  pid_t pid = 0;
  const int error = posix_spawn(&pid, words.front().c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return error == 0;
}

unsigned long OwnProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace pm::platform::testing
