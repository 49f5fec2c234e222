#include "platform/rename_replacing.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/win32/file_io.h"

namespace pm::platform {

void RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32_io::WidePath(from).c_str(), win32_io::WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    throw SystemError::FromLast("Rename " + from + " to " + to);
}

}  // namespace pm::platform
