#include "platform/dynlib.h"

#include <utility>
#include <vector>

namespace pm::platform {

DynamicLibrary::~DynamicLibrary() { Unload(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::string DynamicLibrary::ReadStringResource(unsigned id, int buffer_chars) const {
  if (!handle_ || buffer_chars <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(buffer_chars), '\0');
  int length = LoadStringInto(id, buffer.data(), buffer_chars);
  if (length <= 0) return {};
  if (length > buffer_chars - 1) length = buffer_chars - 1;  // a library that overstates
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace pm::platform
