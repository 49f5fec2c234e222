// Run-time loading of shared libraries (DLLs on Windows, shared objects that
// keep the Windows file names on POSIX). The string-resource reader is named
// ReadStringResource, not LoadString: <windows.h> defines LoadString as a macro.
#pragma once

#include <string>

namespace pm::platform {

// One loaded library. Move-only; the destructor unloads it.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads by full path, or by bare file name through the system's search
  // order, which starts with the program's own folder (Windows:
  // LoadLibrary's order; POSIX: the program's folder, then dlopen's,
  // LD_LIBRARY_PATH and the cache, never the current folder). Returns an
  // empty object on failure; LastErrorCode() then holds the system's code:
  // GetLastError() on Windows; on POSIX an errno value, ENOENT when the file
  // does not exist and ENOEXEC when it exists but cannot be loaded.
  static DynamicLibrary Load(const std::string& path_or_name);

  // The loader's own text for the last failed Load() on this thread
  // (dlerror() on POSIX, the system text of the code on Windows); empty when
  // no load has failed yet.
  static std::string LastLoadErrorText();

  bool loaded() const { return handle_ != nullptr; }
  explicit operator bool() const { return loaded(); }

  // Address of an exported function, or nullptr when the library lacks it.
  void* Symbol(const char* name) const;
  template <typename Fn>
  Fn Function(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

  // String resource `id`, cut to fit a buffer of `buffer_chars` characters
  // (terminating NUL included). Windows: LoadStringA on the library's string
  // table. POSIX: the library's exported function
  //   int PmLoadString(unsigned id, char* buffer, int buffer_chars)
  // with LoadString's contract. Empty when the library has no such string.
  std::string ReadStringResource(unsigned id, int buffer_chars = 260) const;

  void Unload();

 private:
  // The system's part of ReadStringResource, on a loaded library: fills
  // `buffer` as LoadString does and returns the length it reports (0 when
  // there is no such string).
  int LoadStringInto(unsigned id, char* buffer, int buffer_chars) const;

  void* handle_ = nullptr;
};

}  // namespace pm::platform
