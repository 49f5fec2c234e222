#include "platform/rename_replacing.h"

#include <cstdio>

#include "platform/error.h"

namespace pm::platform {

void RenameReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw SystemError::FromLast("Rename " + from + " to " + to);
}

}  // namespace pm::platform
