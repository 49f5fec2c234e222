#include "platform/exe_path.h"

#include <unistd.h>

#include "platform/error.h"

namespace pm::platform {

std::string ExecutablePath() {
  // readlink() does not say whether it cut the name: grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw SystemError::FromLast("Read /proc/self/exe");
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace pm::platform
