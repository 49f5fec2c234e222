#include "platform/object_namespace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pm::platform {

namespace {

constexpr char kVariable[] = "PM_OBJECT_NAMESPACE=";

// A process's environment is read up to this size; what lies past it is
// not looked at (the kernel allows a few MiB, test programs use a few KiB).
constexpr size_t kEnvironmentLimit = 1 << 20;

}  // namespace

std::string ObjectNamespace() {
  const char* space = std::getenv("PM_OBJECT_NAMESPACE");
  return space ? std::string(space) : std::string();
}

void MarkNamespaceMember() {}

bool ProcessInNamespace(uint32_t pid, const std::string& space) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return space.empty();
  std::string environment;
  char buffer[8192];
  ssize_t n;
  while (environment.size() < kEnvironmentLimit && (n = read(fd, buffer, sizeof buffer)) > 0)
    environment.append(buffer, static_cast<size_t>(n));
  close(fd);
  // NUL-separated "NAME=value" entries; the variable's own entry only (the
  // first, as getenv takes it). None, or an empty one: no namespace.
  const std::string wanted = kVariable + space;
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, sizeof kVariable - 1, kVariable) == 0)
      return environment.compare(start, end - start, wanted) == 0;
    start = end + 1;
  }
  return space.empty();
}

}  // namespace pm::platform
