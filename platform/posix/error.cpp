#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace pm::platform {

unsigned LastErrorCode() { return static_cast<unsigned>(errno); }

std::string ErrorText(unsigned code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text;
}

}  // namespace pm::platform
