#include "platform/dir_list.h"

#include <dirent.h>

#include <cstring>

namespace pm::platform {

std::vector<std::string> ListDirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = opendir(dir.empty() ? "." : dir.c_str());
  if (!handle) return names;
  while (const dirent* entry = readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(handle);
  return names;
}

}  // namespace pm::platform
