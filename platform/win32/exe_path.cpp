#include "platform/exe_path.h"

#include <windows.h>

#include "platform/error.h"

namespace pm::platform {

std::string ExecutablePath() {
  // GetModuleFileNameA fills the whole buffer when it had to cut the name.
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw SystemError::FromLast("GetModuleFileName");
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace pm::platform
