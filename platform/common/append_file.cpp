#include "platform/append_file.h"

#include <utility>

namespace pm::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() { CloseQuietly(); }

void AppendFile::CloseQuietly() noexcept {
  try {
    Close();
  } catch (...) {
    // Quiet by contract (the destructor, a replaced file): a caller that
    // needs the result calls Close(), which reports it.
  }
}

}  // namespace pm::platform
