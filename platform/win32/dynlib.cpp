#include "platform/dynlib.h"

#include <windows.h>

#include "platform/error.h"

namespace pm::platform {
namespace {

thread_local DWORD last_load_error = 0;
thread_local bool load_failed = false;

}  // namespace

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

int DynamicLibrary::LoadStringInto(unsigned id, char* buffer, int buffer_chars) const {
  return LoadStringA(static_cast<HINSTANCE>(handle_), id, buffer, buffer_chars);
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
