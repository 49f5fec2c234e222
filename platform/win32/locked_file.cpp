#include "platform/locked_file.h"

#include <windows.h>

#include <thread>

#include "platform/error.h"
#include "platform/win32/file_io.h"

namespace pm::platform {

namespace {

constexpr std::chrono::milliseconds kLockPoll{10};

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The whole file, however long it grows, is the locked range.
constexpr DWORD kAllLow = MAXDWORD;
constexpr DWORD kAllHigh = MAXDWORD;

}  // namespace

LockedFile::LockedFile(const std::string& path, std::chrono::milliseconds wait) : path_(path) {
  const HANDLE h = win32_io::Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) throw SystemError::FromLast("Open " + path);
  handle_ = reinterpret_cast<intptr_t>(h);
  // Polled rather than blocking, so that a writer that hangs holding the
  // lock cannot hold up this one beyond `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kAllLow, kAllHigh, &at)) break;
    const unsigned code = LastErrorCode();
    if (code != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      throw SystemError::FromCode("Lock " + path, code);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

LockedFile::~LockedFile() {
  OVERLAPPED at{};
  UnlockFileEx(AsHandle(handle_), 0, kAllLow, kAllHigh, &at);
  CloseHandle(AsHandle(handle_));
}

std::string LockedFile::Read(std::size_t limit, bool& cut) {
  const HANDLE h = AsHandle(handle_);
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
    throw SystemError::FromLast("Read " + path_);
  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    DWORD n = 0;
    if (!ReadFile(h, content.data() + got, static_cast<DWORD>(content.size() - got), &n, nullptr))
      throw SystemError::FromLast("Read " + path_);
    if (n == 0) break;
    got += n;
  }
  cut = got > limit;
  content.resize(cut ? limit : got);
  return content;
}

void LockedFile::Replace(std::string_view content) {
  const HANDLE h = AsHandle(handle_);
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
      !win32_io::WriteAll(h, content) || !FlushFileBuffers(h))
    throw SystemError::FromLast("Write " + path_);
}

}  // namespace pm::platform
