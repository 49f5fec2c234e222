#include "platform/dynlib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/exe_path.h"
#include "platform/fs.h"

namespace pm::platform {
namespace {

thread_local std::string last_load_error;

// The contract of the string-resource entry point of our POSIX libraries:
// LoadString's, with the buffer size in characters including the NUL.
using PmLoadStringFn = int (*)(unsigned id, char* buffer, int buffer_chars);

// dlopen() reports failures only as text; the callers log a number. Map the
// two cases they can tell apart: the file is not there, or it is not a
// library we can load.
int LoadErrorCode(const std::string& path_or_name, const std::string& text) {
  if (path_or_name.find('/') != std::string::npos) {
    struct stat st;
    if (stat(path_or_name.c_str(), &st) != 0) return errno == 0 ? ENOENT : errno;
    return ENOEXEC;
  }
  // A bare name was searched for; glibc says "cannot open shared object
  // file: No such file or directory" when the search found nothing.
  if (text.find(std::strerror(ENOENT)) != std::string::npos) return ENOENT;
  return ENOEXEC;
}

// For a bare name, the file of that name in the program's own folder when
// there is one: Windows looks there first, and the fax application's
// libraries sit beside the programs. Empty otherwise.
std::string BesideTheProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return {};
  try {
    const std::string beside = DirectoryOf(ExecutablePath()) + name;
    struct stat st;
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  } catch (const SystemError&) {
    // No known folder: the loader's own search decides.
  }
  return {};
}

}  // namespace

DynamicLibrary DynamicLibrary::Load(const std::string& path_or_name) {
  DynamicLibrary library;
  if (path_or_name.empty()) {
    last_load_error = "empty library name";
    errno = ENOENT;
    return library;
  }
  const std::string beside = BesideTheProgram(path_or_name);
  library.handle_ = dlopen((beside.empty() ? path_or_name : beside).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_) {
    const char* text = dlerror();
    last_load_error = text ? text : "dlopen failed";
    const int code = LoadErrorCode(path_or_name, last_load_error);
    errno = code;  // last, so that nothing above overwrites it
  }
  return library;
}

std::string DynamicLibrary::LastLoadErrorText() { return last_load_error; }

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

int DynamicLibrary::LoadStringInto(unsigned id, char* buffer, int buffer_chars) const {
  auto load_string = Function<PmLoadStringFn>("PmLoadString");
  return load_string ? load_string(id, buffer, buffer_chars) : 0;
}

void DynamicLibrary::Unload() {
  if (handle_) {
    const int saved = errno;
    dlclose(handle_);
    errno = saved;
    handle_ = nullptr;
  }
}

}  // namespace pm::platform
