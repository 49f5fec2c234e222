#include "platform/append_file.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/sync_batch.h"
#include "platform/win32/file_io.h"

namespace pm::platform {
namespace {

// FILE_APPEND_DATA alone: every write goes to the end of the file, also when
// another program appends too.
HANDLE OpenForAppend(const std::string& path, DWORD disposition) {
  return win32_io::Open(path, FILE_APPEND_DATA, disposition);
}

std::intptr_t ToStored(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
HANDLE FromStored(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

AppendFile AppendFile::OpenAlways(const std::string& path) {
  HANDLE h = OpenForAppend(path, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) throw SystemError::FromLast("Append to " + path);
  return AppendFile(ToStored(h), path);
}

AppendFile AppendFile::CreateNew(const std::string& path) {
  HANDLE h = OpenForAppend(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return AppendFile();
    // A folder of that name also takes the name.
    DWORD attributes = GetFileAttributesW(win32_io::WidePath(path).c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return AppendFile();
    throw SystemError::FromCode("Create " + path, error);
  }
  return AppendFile(ToStored(h), path);
}

void AppendFile::Append(std::string_view bytes) {
  if (!win32_io::WriteAll(FromStored(handle_), bytes)) throw SystemError::FromLast("Append to " + path_);
}

void AppendFile::Sync() {
  if (SyncBatch* batch = SyncBatch::OfThisThread()) return batch->AddHandle(handle_, path_);
  if (!FlushFileBuffers(FromStored(handle_))) throw SystemError::FromLast("Flush " + path_);
}

void AppendFile::Close() {
  if (!is_open()) return;
  HANDLE h = FromStored(handle_);
  handle_ = kClosed;
  if (!CloseHandle(h)) throw SystemError::FromLast("Close " + path_);
}

}  // namespace pm::platform
