#include "paths/norlo_paths.h"

#include "paths/system_path_source.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/profile.h"

namespace pm::paths {
namespace {

using platform::RegistryRoot;
using platform::WithTrailingSeparator;

constexpr std::string_view kPelmoraKey = "SOFTWARE\\Norlo\\Pelmora";
constexpr std::string_view kQuiltraKey = "SOFTWARE\\Norlo\\Quiltra";
constexpr int kNetworkClientBit = 0x2000;

// A product's installation folder from its registry key: "Path" per user,
// else per machine, else the program's own folder.
std::string InstallationFromRegistry(const PathSource& source, std::string_view key, const std::string& program_dir) {
  std::string dir = source.ReadRegistryString(RegistryRoot::CurrentUser, key, "Path");
  if (dir.empty()) dir = source.ReadRegistryString(RegistryRoot::LocalMachine, key, "Path");
  return dir.empty() ? program_dir : WithTrailingSeparator(dir);
}

// "DataPath" of the product's main.ini, the installation folder when the file
// or key is missing; an empty value means the machine's registry value.
std::string CommonDataDirOf(const PathSource& source, const std::string& install_dir, std::string_view key) {
  std::string dir = source.ReadIniString(install_dir + "main.ini", "Path", "DataPath", install_dir);
  if (dir.empty()) dir = source.ReadRegistryString(RegistryRoot::LocalMachine, key, "DataPath");
  return WithTrailingSeparator(dir);
}

// The working data folder: in per-user mode ("UserApp" exactly "1") the
// per-user registry value `user_value`, empty when missing; else the common
// one.
std::string DataDirOf(const PathSource& source, const std::string& install_dir, std::string_view key,
                      std::string_view user_value, const std::string& common_dir, bool& user_app_mode) {
  if (source.ReadIniString(install_dir + "main.ini", "Path", "UserApp", "") != "1") return common_dir;
  user_app_mode = true;
  return WithTrailingSeparator(source.ReadRegistryString(RegistryRoot::CurrentUser, key, user_value));
}

InstallationPaths& Current() {
  static InstallationPaths paths;
  return paths;
}

int resolve_requests = 0;

}  // namespace

InstallationPaths ResolveInstallation(const PathSource& source) {
  InstallationPaths p;

  p.ProgramDir = platform::DirectoryOf(source.ProgramPath());
  p.AppDir = p.PelmoraDir = p.QuiltraDir = p.ProgramDir;

  const std::string marker = source.ReadProductMarker(p.ProgramDir);
  if (!marker.empty()) p.IsQuiltra = platform::EqualsIgnoreCase(marker, "quiltra");

  // The program's own folder is the installation of the product the marker
  // names, provided it holds a main.ini; the other product is always found
  // through the registry.
  if (!source.FileExists(p.PelmoraDir + "main.ini") || p.IsQuiltra)
    p.PelmoraDir = InstallationFromRegistry(source, kPelmoraKey, p.ProgramDir);
  p.PelmoraCommonDataDir = CommonDataDirOf(source, p.PelmoraDir, kPelmoraKey);
  p.PelmoraDataDir =
      DataDirOf(source, p.PelmoraDir, kPelmoraKey, "ClientDataPath", p.PelmoraCommonDataDir, p.UserAppMode);

  if (!source.FileExists(p.QuiltraDir + "main.ini") || !p.IsQuiltra)
    p.QuiltraDir = InstallationFromRegistry(source, kQuiltraKey, p.ProgramDir);
  p.QuiltraCommonDataDir = CommonDataDirOf(source, p.QuiltraDir, kQuiltraKey);
  p.QuiltraDataDir = DataDirOf(source, p.QuiltraDir, kQuiltraKey, "DataPath", p.QuiltraCommonDataDir, p.UserAppMode);

  p.QuiltraExe = p.QuiltraDir + "quiltra.exe";
  p.PelmoraExe = p.PelmoraDir + "pelmora.exe";

  // A network-client installation starts its own executable instead.
  const int32_t version = platform::ParseProfileInteger(
                              source.ReadIniString(p.PelmoraDir + "pelmora.ini", "History", "VersionCode", "0"))
                              .value_or(0);
  if ((version & kNetworkClientBit) && source.FileExists(p.PelmoraDir + "ostrelclient.exe"))
    p.PelmoraExe = p.PelmoraDir + "ostrelclient.exe";

  if (p.IsQuiltra) {
    p.AppExe = p.QuiltraExe;
    p.AppDir = p.QuiltraDir;
    p.DataDir = p.QuiltraDataDir;
    p.CommonDataDir = p.QuiltraCommonDataDir;
  } else {
    p.AppExe = p.PelmoraExe;
    p.AppDir = p.PelmoraDir;
    p.DataDir = p.PelmoraDataDir;
    p.CommonDataDir = p.PelmoraCommonDataDir;
  }
  return p;
}

void ResolvePaths() { ResolvePaths(SystemPathSource()); }

void ResolvePaths(const PathSource& source) {
  if (resolve_requests++ == 0) Current() = ResolveInstallation(source);
}

void ReleasePaths() {
  if (resolve_requests == 0) return;
  if (--resolve_requests == 0) Current() = InstallationPaths();
}

const InstallationPaths& Paths() { return Current(); }

}  // namespace pm::paths
