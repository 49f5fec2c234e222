#include "platform/fs.h"

#include "platform/append_file.h"

namespace pm::platform {

std::string WithTrailingSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != kPathSeparator) dir += kPathSeparator;
  return dir;
}

bool CreateFileExclusive(const std::string& path) {
  AppendFile file = AppendFile::CreateNew(path);
  if (!file.is_open()) return false;
  file.Close();
  return true;
}

void AppendToFile(const std::string& path, std::string_view bytes) {
  AppendFile file = AppendFile::OpenAlways(path);
  file.Append(bytes);
  file.Close();
}

}  // namespace pm::platform
