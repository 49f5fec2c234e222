// Whether a program can make its files in a folder, asked once at its start
// so that a folder it cannot use is reported before any work depends on it.
#pragma once

#include <string>

namespace pm::platform {

// Why files cannot be made in `folder`: "cannot be made" (it is missing and
// CreateDirectories fails) or "cannot be written: " and the system's error;
// empty when they can. A missing folder is made, as the first file would
// make it; a probe file "~pmprobe.tmp" is made and removed again (one that
// an interrupted check left is removed first).
std::string FolderProblem(const std::string& folder);

}  // namespace pm::platform
