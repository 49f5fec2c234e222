// The fax application's libraries, loaded once for all callers: which file
// holds which function, looked up by its exact name.
//
// Each Load function returns the library with its entry points resolved; an
// entry point the library lacks stays nullptr. When the library itself does
// not load, `loaded()` is false and `error_code` holds the system's last
// error code for the caller's "ErrorCode = " line (GetLastError() on
// Windows; on POSIX ENOENT for a missing file, ENOEXEC otherwise). Nothing
// here writes a log.
//
// POSIX: the libraries are shared objects that keep the Windows file names.
// Loading "by bare name" uses the dynamic loader's search order
// (LD_LIBRARY_PATH, the cache, the system folders), never the current
// folder; an installation that relies on it sets LD_LIBRARY_PATH to its
// application folder, as the demo and test installations do.
#pragma once

#include <string>

#include "hostlibs/host_functions.h"
#include "platform/dynlib.h"

namespace pm::hostlibs {

inline constexpr const char* kEngineLibraryFile = "pmf32.dll";
inline constexpr const char* kCommonLibraryFile = "pmcommon.dll";
inline constexpr const char* kUserDirectoryLibraryFile = "pmusers.dll";
inline constexpr const char* kResourceLibraryFile = "res.dll";
// The resource library's string that names the product ("Quiltra" for the
// signing application), read into a buffer of this many characters.
inline constexpr unsigned kProductMarkerId = 103;
inline constexpr int kProductMarkerChars = 260;

// What every loaded library carries besides its entry points.
struct HostLibrary {
  platform::DynamicLibrary library;
  std::string file_name;    // "pmf32.dll", for the log lines
  unsigned error_code = 0;  // the system's code when the load failed
  std::string error_text;   // the loader's text for it
  // Entry points set by hand, without a file (a test's stand-in): counts
  // as loaded.
  bool stand_in = false;

  bool loaded() const { return stand_in || library.loaded(); }
};

// pmf32.dll.
struct EngineLibrary : HostLibrary {
  TestProcessExecFn TestProcessExec = nullptr;
  GetVerExFn GetVerEx = nullptr;
  EnumRasEntriesFn EnumRasEntries = nullptr;
  // Forgets the entry points, then unloads.
  void Unload();
};

// pmcommon.dll.
struct CommonLibrary : HostLibrary {
  SendErrorEmailToSenderFn SendErrorEmailToSender = nullptr;
  void Unload();
};

// pmusers.dll.
struct UserDirectoryLibrary : HostLibrary {
  GetEmailIDByNameFn GetEmailIDByName = nullptr;
  void Unload();
};

// `app_dir` ends with the separator; the file name is appended to it.
EngineLibrary LoadEngineLibrary(const std::string& app_dir);
CommonLibrary LoadCommonLibrary(const std::string& app_dir);
UserDirectoryLibrary LoadUserDirectoryLibrary(const std::string& app_dir);

// The engine library by its bare file name, through the system's search
// order (for the single-instance test at program entry).
EngineLibrary LoadEngineLibraryByName();

// String 103 of `program_dir` + "res.dll": the library is loaded, read and
// unloaded at once. Empty when the library or the string is missing.
std::string ReadProductMarker(const std::string& program_dir);

}  // namespace pm::hostlibs
