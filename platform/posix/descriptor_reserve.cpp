#include "platform/descriptor_reserve.h"

#include <cerrno>

#include "platform/posix/file_io.h"

namespace pm::platform {

DescriptorReserve::DescriptorReserve() { Retake(); }

DescriptorReserve::~DescriptorReserve() { Release(); }

bool DescriptorReserve::Release() {
  if (held_ < 0) return false;
  ::close(held_);
  held_ = -1;
  return true;
}

void DescriptorReserve::Retake() {
  if (held_ < 0) held_ = posix_io::OpenRetrying("/dev/null", O_RDONLY);
}

bool DescriptorReserve::IsOutOfDescriptors(int error_code) { return error_code == EMFILE || error_code == ENFILE; }

}  // namespace pm::platform
