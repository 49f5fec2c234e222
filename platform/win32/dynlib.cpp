#include "platform/dynlib.h"

#include <windows.h>

#include <vector>

#include "platform/error.h"

namespace pm::platform {
namespace {

thread_local DWORD last_load_error = 0;
thread_local bool load_failed = false;

}  // namespace

DynamicLibrary::~DynamicLibrary() { Unload(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary DynamicLibrary::Load(const std::string& path_or_name) {
  DynamicLibrary library;
  if (path_or_name.empty()) {
    load_failed = true;
    last_load_error = ERROR_MOD_NOT_FOUND;
    SetLastError(last_load_error);
    return library;
  }
  // No "cannot find the file" dialog boxes from a windowless program.
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  library.handle_ = reinterpret_cast<void*>(LoadLibraryA(path_or_name.c_str()));
  const DWORD code = GetLastError();
  SetThreadErrorMode(old_mode, nullptr);
  if (!library.handle_) {
    load_failed = true;
    last_load_error = code;
  }
  SetLastError(code);
  return library;
}

std::string DynamicLibrary::LastLoadErrorText() {
  return load_failed ? ErrorText(last_load_error) : std::string();
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string DynamicLibrary::ReadStringResource(unsigned id, int buffer_chars) const {
  if (!handle_ || buffer_chars <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(buffer_chars), '\0');
  int length = LoadStringA(static_cast<HINSTANCE>(handle_), id, buffer.data(), buffer_chars);
  if (length <= 0) return {};
  if (length > buffer_chars - 1) length = buffer_chars - 1;
  return std::string(buffer.data(), static_cast<size_t>(length));
}

void DynamicLibrary::Unload() {
  if (handle_) {
    const DWORD saved = GetLastError();
    FreeLibrary(static_cast<HMODULE>(handle_));
    SetLastError(saved);
    handle_ = nullptr;
  }
}

}  // namespace pm::platform
