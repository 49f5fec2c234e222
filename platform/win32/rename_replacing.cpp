#include "platform/rename_replacing.h"

#include <windows.h>

#include "platform/error.h"

namespace pm::platform {

void RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw SystemError::FromLast("Rename " + from + " to " + to);
}

}  // namespace pm::platform
