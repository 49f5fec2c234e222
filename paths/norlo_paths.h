// NorloPaths: where the program's application (the fax application Pelmora
// or its sibling, the signing application Quiltra) is installed and where its
// data lives, found once at start-up.
//
// The resolution reads four kinds of source: the product marker (string 103
// of "res.dll" beside the program), the applications' "main.ini" files, the
// registry keys "SOFTWARE\Norlo\Pelmora" and "SOFTWARE\Norlo\Quiltra", and the
// installation history in the fax application's "pelmora.ini". It never
// fails: every missing source has a fixed fall-back. The sources come through
// PathSource, so the rules can be run over a fake; SystemPathSource
// (system_path_source.h) is the real one.
//
// Every directory value is empty or ends with platform::kPathSeparator;
// callers append names directly (DataDir() + "pelmora.ini").
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace pm::paths {

// The result of one resolution. AppDir, PelmoraDir and QuiltraDir are never
// empty; AppDir, DataDir, CommonDataDir and AppExe are copies of one
// product's four values.
struct InstallationPaths {
  std::string ProgramDir;  // folder of the running program
  bool IsQuiltra = false;  // the marker names the signing application
  bool UserAppMode = false;  // one of the two applications keeps per-user data
  std::string PelmoraDir;
  std::string PelmoraCommonDataDir;  // may be empty
  std::string PelmoraDataDir;        // may be empty
  std::string PelmoraExe;            // pelmora.exe, or ostrelclient.exe on a network client
  std::string QuiltraDir;
  std::string QuiltraCommonDataDir;  // may be empty
  std::string QuiltraDataDir;        // may be empty
  std::string QuiltraExe;
  std::string AppDir;         // the product in effect
  std::string DataDir;        // may be empty: paths then lie in the current folder
  std::string CommonDataDir;  // may be empty
  std::string AppExe;
};

// Everything the resolution reads. Implementations report no errors: a
// source that cannot be read answers as missing.
class PathSource {
 public:
  virtual ~PathSource() = default;
  // Full path of the running program.
  virtual std::string ProgramPath() const = 0;
  virtual bool FileExists(const std::string& path) const = 0;
  // A settings-file value read through a buffer of 260 characters (so cut to
  // 259); `fallback` when the file, section or key is missing.
  virtual std::string ReadIniString(const std::string& file, std::string_view section, std::string_view key,
                                    std::string_view fallback) const = 0;
  // A registry string value; empty when the key or value is missing.
  virtual std::string ReadRegistryString(platform::RegistryRoot root, std::string_view key,
                                         std::string_view name) const = 0;
  // The product marker: string resource 103 of the resource library "res.dll"
  // in the folder `program_dir`, read through a buffer of 260 characters;
  // empty when the library or the string is missing. The library is
  // unloaded again before this returns.
  virtual std::string ReadProductMarker(const std::string& program_dir) const = 0;
};

// The resolution itself, over `source`. No state, no side effects.
InstallationPaths ResolveInstallation(const PathSource& source);

// The process-wide values, behind a once-only guard (a counter):
//  - ResolvePaths: the first request resolves and fills Paths(); later
//    requests only count. Call it at start-up, before anything reads a path.
//  - ReleasePaths: the request that matches the first one (the counter back
//    at zero) empties every value; unmatched calls do nothing.
// Between the two the values do not change. Not thread-safe: start-up and
// process end run on the program's one thread.
void ResolvePaths();                           // over SystemPathSource
void ResolvePaths(const PathSource& source);   // for tests and tools
void ReleasePaths();

// Read access. Empty values before ResolvePaths and after ReleasePaths.
const InstallationPaths& Paths();
inline const std::string& AppDir() { return Paths().AppDir; }
inline const std::string& DataDir() { return Paths().DataDir; }

// ResolvePaths for the lifetime of a scope, e.g. around a program's main
// block: `pm::paths::PathsScope paths;`.
class PathsScope {
 public:
  PathsScope() { ResolvePaths(); }
  ~PathsScope() { ReleasePaths(); }
  PathsScope(const PathsScope&) = delete;
  PathsScope& operator=(const PathsScope&) = delete;
};

}  // namespace pm::paths
