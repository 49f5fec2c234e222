// The real sources of the installation paths: the running program's path,
// files, settings files and the registry through the platform layer, and
// "res.dll" through the host library module.
#pragma once

#include <string>
#include <utility>

#include "paths/norlo_paths.h"

namespace pm::paths {

class SystemPathSource : public PathSource {
 public:
  // The running program and the real registry keys.
  SystemPathSource() = default;

  // For tests of the real platform layer: `program_path` stands in for the
  // running program's path, and `registry_prefix` is put in front of every
  // key path ("Software\Test\" reads "Software\Test\SOFTWARE\Norlo\Pelmora"),
  // so that a test never touches the real keys.
  SystemPathSource(std::string program_path, std::string registry_prefix)
      : program_path_(std::move(program_path)), registry_prefix_(std::move(registry_prefix)) {}

  std::string ProgramPath() const override;
  bool FileExists(const std::string& path) const override;
  std::string ReadIniString(const std::string& file, std::string_view section, std::string_view key,
                            std::string_view fallback) const override;
  std::string ReadRegistryString(platform::RegistryRoot root, std::string_view key,
                                 std::string_view name) const override;
  std::string ReadProductMarker(const std::string& program_dir) const override;

 private:
  std::string program_path_;  // empty: the running program
  std::string registry_prefix_;
};

}  // namespace pm::paths
