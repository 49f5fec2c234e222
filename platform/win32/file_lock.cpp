#include "platform/file_lock.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/win32/file_io.h"

namespace pm::platform {

FileLock::~FileLock() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock FileLock::TryTake(const std::string& path) {
  HANDLE h = win32_io::Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) throw SystemError::FromLast("Open " + path);
  OVERLAPPED at{};
  // The first byte: the file stays empty, nobody reads what is locked.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return FileLock(reinterpret_cast<std::intptr_t>(h));
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return FileLock();
  SetLastError(error);
  throw SystemError::FromLast("Lock " + path);
}

}  // namespace pm::platform
