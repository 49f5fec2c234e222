#include "platform/fs.h"

namespace pm::platform {

std::string WithTrailingSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != kPathSeparator) dir += kPathSeparator;
  return dir;
}

}  // namespace pm::platform
