#include "platform/folder_check.h"

#include "platform/error.h"
#include "platform/fs.h"

namespace pm::platform {

std::string FolderProblem(const std::string& folder) {
  if (!DirectoryExists(folder) && !CreateDirectories(folder)) return "cannot be made";
  // One name for every check: a probe that a check killed in the middle
  // left goes first. A probe that another check made meanwhile shows that
  // the folder takes files.
  const std::string probe = WithTrailingSeparator(folder) + "~pmprobe.tmp";
  RemoveFile(probe);
  try {
    if (!CreateFileExclusive(probe)) return std::string();
  } catch (const SystemError& error) {
    return std::string("cannot be written: ") + error.what();
  }
  RemoveFile(probe);
  return std::string();
}

}  // namespace pm::platform
