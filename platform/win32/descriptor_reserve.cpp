#include "platform/descriptor_reserve.h"

#include <winsock2.h>

namespace pm::platform {

// Windows keeps no per-process table of socket descriptors that a server
// could fill: a failing accept() is retried a little later instead.
DescriptorReserve::DescriptorReserve() = default;

DescriptorReserve::~DescriptorReserve() = default;

bool DescriptorReserve::Release() { return false; }

void DescriptorReserve::Retake() {}

bool DescriptorReserve::IsOutOfDescriptors(int error_code) {
  return error_code == WSAEMFILE || error_code == WSAENOBUFS;
}

}  // namespace pm::platform
