// The names held by a folder.
#pragma once

#include <string>
#include <vector>

namespace pm::platform {

// The names (without folder) of every entry of the folder `dir`: files and
// folders, hidden ones included, without "." and "..", in no particular
// order. `dir` may end with a separator or not. Empty when the folder does
// not exist or cannot be read; never fails.
std::vector<std::string> ListDirectoryNames(const std::string& dir);

}  // namespace pm::platform
