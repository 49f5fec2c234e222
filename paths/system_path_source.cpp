#include "paths/system_path_source.h"

#include "hostlibs/host_libraries.h"
#include "platform/error.h"
#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/profile.h"

namespace pm::paths {
namespace {

constexpr int kPathBufferChars = 260;  // the platform's path limit

}  // namespace

std::string SystemPathSource::ProgramPath() const {
  if (!program_path_.empty()) return program_path_;
  try {
    return platform::ExecutablePath();
  } catch (const platform::SystemError&) {
    // Not seen in practice; the current folder keeps ProgramDir a folder.
    return std::string(".") + platform::kPathSeparator + "program";
  }
}

bool SystemPathSource::FileExists(const std::string& path) const { return platform::FileExists(path); }

std::string SystemPathSource::ReadIniString(const std::string& file, std::string_view section, std::string_view key,
                                            std::string_view fallback) const {
  return platform::ProfileFile(file).ReadString(section, key, fallback, kPathBufferChars);
}

std::string SystemPathSource::ReadRegistryString(platform::RegistryRoot root, std::string_view key,
                                                 std::string_view name) const {
  return platform::ReadRegistryString(root, registry_prefix_ + std::string(key), name);
}

std::string SystemPathSource::ReadProductMarker(const std::string& program_dir) const {
  return hostlibs::ReadProductMarker(program_dir);
}

}  // namespace pm::paths
