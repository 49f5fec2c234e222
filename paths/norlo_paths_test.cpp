#include "paths/norlo_paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/fs.h"

namespace pm::paths {
namespace {

using platform::RegistryRoot;
constexpr RegistryRoot kCu = RegistryRoot::CurrentUser;
constexpr RegistryRoot kLm = RegistryRoot::LocalMachine;
constexpr const char* kPelmoraKey = "SOFTWARE\\Norlo\\Pelmora";
constexpr const char* kQuiltraKey = "SOFTWARE\\Norlo\\Quiltra";

const char S = platform::kPathSeparator;

// A folder value ending with the separator: Dir("opt", "app") is "/opt/app/".
std::string Dir(std::initializer_list<const char*> parts) {
  std::string dir;
  for (const char* part : parts) dir += S + std::string(part);
  return dir + S;
}
std::string NoSeparator(std::string dir) {
  dir.pop_back();
  return dir;
}

const std::string kProgramDir = Dir({"opt", "app"});

// Sources in memory. A settings file exists once any key of it is set.
class FakeSource : public PathSource {
 public:
  std::string program_path = kProgramDir + "pmsmtp.exe";
  std::set<std::string> files;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> ini;
  std::map<std::tuple<RegistryRoot, std::string, std::string>, std::string> registry;
  std::map<std::string, std::string> markers;  // program folder -> string 103 of its res.dll

  void Ini(const std::string& file, const std::string& section, const std::string& key, const std::string& value) {
    files.insert(file);
    ini[{file, section, key}] = value;
  }
  void Reg(RegistryRoot root, const std::string& key, const std::string& name, const std::string& value) {
    registry[{root, key, name}] = value;
  }

  std::string ProgramPath() const override { return program_path; }
  bool FileExists(const std::string& path) const override { return files.count(path) != 0; }
  std::string ReadIniString(const std::string& file, std::string_view section, std::string_view key,
                            std::string_view fallback) const override {
    auto it = ini.find({file, std::string(section), std::string(key)});
    return it == ini.end() ? std::string(fallback) : it->second;
  }
  std::string ReadRegistryString(RegistryRoot root, std::string_view key, std::string_view name) const override {
    auto it = registry.find({root, std::string(key), std::string(name)});
    return it == registry.end() ? std::string() : it->second;
  }
  std::string ReadProductMarker(const std::string& program_dir) const override {
    auto it = markers.find(program_dir);
    return it == markers.end() ? std::string() : it->second;
  }
};

using Setup = std::function<void(FakeSource&)>;

// Common layouts.
void Marker(FakeSource& s, const std::string& text) { s.markers[kProgramDir] = text; }
void MainIni(FakeSource& s, const std::string& dir, const std::string& key, const std::string& value) {
  s.Ini(dir + "main.ini", "Path", key, value);
}
void MainIniWithoutKeys(FakeSource& s, const std::string& dir) { s.files.insert(dir + "main.ini"); }

struct Expect {
  const char* field_name;
  std::string InstallationPaths::*field;
  std::string value;
};
#define FIELD(name) #name, &InstallationPaths::name

struct Row {
  const char* name;
  Setup setup;
  std::vector<Expect> expect;
  std::optional<bool> is_quiltra = std::nullopt;
  std::optional<bool> user_app_mode = std::nullopt;
};

// What holds after every resolution.
void CheckInvariants(const InstallationPaths& p) {
  const std::pair<const char*, const std::string*> dirs[] = {
      {"ProgramDir", &p.ProgramDir},       {"PelmoraDir", &p.PelmoraDir},
      {"PelmoraCommonDataDir", &p.PelmoraCommonDataDir}, {"PelmoraDataDir", &p.PelmoraDataDir},
      {"QuiltraDir", &p.QuiltraDir},       {"QuiltraCommonDataDir", &p.QuiltraCommonDataDir},
      {"QuiltraDataDir", &p.QuiltraDataDir}, {"AppDir", &p.AppDir},
      {"DataDir", &p.DataDir},             {"CommonDataDir", &p.CommonDataDir}};
  for (const auto& [name, dir] : dirs) {
    if (!dir->empty()) {
      EXPECT_EQ(dir->back(), S) << name << " = " << *dir;
    }
  }
  EXPECT_FALSE(p.AppDir.empty());
  EXPECT_FALSE(p.PelmoraDir.empty());
  EXPECT_FALSE(p.QuiltraDir.empty());
  // The four values in effect are one product's, never a mix.
  if (p.IsQuiltra) {
    EXPECT_EQ(std::tie(p.AppDir, p.DataDir, p.CommonDataDir, p.AppExe),
              std::tie(p.QuiltraDir, p.QuiltraDataDir, p.QuiltraCommonDataDir, p.QuiltraExe));
  } else {
    EXPECT_EQ(std::tie(p.AppDir, p.DataDir, p.CommonDataDir, p.AppExe),
              std::tie(p.PelmoraDir, p.PelmoraDataDir, p.PelmoraCommonDataDir, p.PelmoraExe));
  }
}

TEST(ResolveInstallationTest, Table) {
  const std::string pelmora_reg = Dir({"reg", "pelmora"});
  const std::string pelmora_user = Dir({"user", "pelmora"});
  const std::string quiltra_reg = Dir({"reg", "quiltra"});
  const std::string data = Dir({"data", "pelmora"});
  const std::string machine_data = Dir({"machine", "pelmora"});
  const std::string client_data = Dir({"home", "u", "pelmora"});
  const std::string quiltra_data = Dir({"data", "quiltra"});
  const std::string quiltra_user_data = Dir({"home", "u", "quiltra"});

  const Row rows[] = {
      // The product marker.
      {"marker Quiltra beside the fax application's main.ini",
       [&](FakeSource& s) {
         Marker(s, "Quiltra");
         MainIniWithoutKeys(s, kProgramDir);
         s.Reg(kLm, kPelmoraKey, "Path", NoSeparator(pelmora_reg));
       },
       {{FIELD(PelmoraDir), pelmora_reg},
        {FIELD(QuiltraDir), kProgramDir},
        {FIELD(AppDir), kProgramDir},
        {FIELD(AppExe), kProgramDir + "quiltra.exe"},
        {FIELD(DataDir), kProgramDir}},
       true},
      {"marker compared without regard to case", [](FakeSource& s) { Marker(s, "qUILTRA"); }, {}, true},
      {"marker compared as a whole", [](FakeSource& s) { Marker(s, "Quiltra2"); }, {}, false},
      {"marker of the fax application", [](FakeSource& s) { Marker(s, "Pelmora"); }, {}, false},
      {"no res.dll or no string 103", [](FakeSource&) {}, {{FIELD(AppDir), kProgramDir}}, false},
      {"marker Quiltra without main.ini: both from the registry",
       [&](FakeSource& s) {
         Marker(s, "quiltra");
         s.Reg(kLm, kQuiltraKey, "Path", quiltra_reg);
         s.Reg(kLm, kPelmoraKey, "Path", pelmora_reg);
       },
       {{FIELD(QuiltraDir), quiltra_reg}, {FIELD(PelmoraDir), pelmora_reg}, {FIELD(AppDir), quiltra_reg}},
       true},

      // The fax application's own folder and data.
      {"no res.dll: DataPath of main.ini gets its separator",
       [&](FakeSource& s) { MainIni(s, kProgramDir, "DataPath", NoSeparator(data)); },
       {{FIELD(AppDir), kProgramDir},
        {FIELD(DataDir), data},
        {FIELD(CommonDataDir), data},
        {FIELD(AppExe), kProgramDir + "pelmora.exe"},
        {FIELD(QuiltraDir), kProgramDir}},
       false,
       false},
      {"DataPath with its separator gets no second",
       [&](FakeSource& s) { MainIni(s, kProgramDir, "DataPath", data); },
       {{FIELD(DataDir), data}}},
      {"main.ini without DataPath: data in the installation folder",
       [&](FakeSource& s) { MainIniWithoutKeys(s, kProgramDir); },
       {{FIELD(DataDir), kProgramDir}, {FIELD(CommonDataDir), kProgramDir}}},
      {"DataPath empty and no machine value: no data folder",
       [&](FakeSource& s) { MainIni(s, kProgramDir, "DataPath", ""); },
       {{FIELD(DataDir), ""}, {FIELD(CommonDataDir), ""}}},
      {"DataPath empty: the machine's registry value",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "DataPath", "");
         s.Reg(kLm, kPelmoraKey, "DataPath", NoSeparator(machine_data));
         s.Reg(kCu, kPelmoraKey, "DataPath", data);
       },
       {{FIELD(DataDir), machine_data}, {FIELD(CommonDataDir), machine_data}}},
      {"DataPath set: the machine's registry value is not read",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "DataPath", data);
         s.Reg(kLm, kPelmoraKey, "DataPath", machine_data);
       },
       {{FIELD(DataDir), data}}},

      // Per-user data.
      {"UserApp 1 with ClientDataPath",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "DataPath", data);
         MainIni(s, kProgramDir, "UserApp", "1");
         s.Reg(kCu, kPelmoraKey, "ClientDataPath", NoSeparator(client_data));
       },
       {{FIELD(DataDir), client_data}, {FIELD(CommonDataDir), data}},
       false,
       true},
      {"UserApp 1 without ClientDataPath: no data folder, not the common one",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "DataPath", data);
         MainIni(s, kProgramDir, "UserApp", "1");
         s.Reg(kLm, kPelmoraKey, "ClientDataPath", client_data);
       },
       {{FIELD(DataDir), ""}, {FIELD(CommonDataDir), data}},
       false,
       true},
      {"UserApp 01 is not per-user",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "DataPath", data);
         MainIni(s, kProgramDir, "UserApp", "01");
         s.Reg(kCu, kPelmoraKey, "ClientDataPath", client_data);
       },
       {{FIELD(DataDir), data}},
       false,
       false},
      {"UserApp yes is not per-user",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "UserApp", "yes");
         s.Reg(kCu, kPelmoraKey, "ClientDataPath", client_data);
       },
       {{FIELD(DataDir), kProgramDir}},
       false,
       false},
      {"UserApp 1 of the signing application counts for the mode only",
       [&](FakeSource& s) {
         MainIni(s, kProgramDir, "DataPath", data);
         s.Reg(kLm, kQuiltraKey, "Path", quiltra_reg);
         MainIni(s, quiltra_reg, "UserApp", "1");
         s.Reg(kCu, kQuiltraKey, "DataPath", quiltra_user_data);
       },
       {{FIELD(DataDir), data}, {FIELD(QuiltraDataDir), quiltra_user_data}},
       false,
       true},

      // The signing application's data.
      {"signing application per user reads DataPath, not ClientDataPath",
       [&](FakeSource& s) {
         Marker(s, "Quiltra");
         MainIni(s, kProgramDir, "DataPath", quiltra_data);
         MainIni(s, kProgramDir, "UserApp", "1");
         s.Reg(kCu, kQuiltraKey, "ClientDataPath", client_data);
         s.Reg(kCu, kQuiltraKey, "DataPath", NoSeparator(quiltra_user_data));
       },
       {{FIELD(DataDir), quiltra_user_data}, {FIELD(CommonDataDir), quiltra_data}},
       true,
       true},
      {"signing application's per-user DataPath unused without UserApp",
       [&](FakeSource& s) {
         Marker(s, "Quiltra");
         MainIni(s, kProgramDir, "DataPath", quiltra_data);
         s.Reg(kCu, kQuiltraKey, "DataPath", quiltra_user_data);
       },
       {{FIELD(DataDir), quiltra_data}},
       true,
       false},
      {"signing application's empty DataPath: the machine's value",
       [&](FakeSource& s) {
         Marker(s, "Quiltra");
         MainIni(s, kProgramDir, "DataPath", "");
         s.Reg(kLm, kQuiltraKey, "DataPath", NoSeparator(quiltra_data));
       },
       {{FIELD(DataDir), quiltra_data}, {FIELD(CommonDataDir), quiltra_data}},
       true},
      {"installation found has no main.ini: data in the installation folder",
       [&](FakeSource& s) { s.Reg(kLm, kPelmoraKey, "Path", pelmora_reg); },
       {{FIELD(DataDir), pelmora_reg}, {FIELD(QuiltraDataDir), kProgramDir}}},

      // The registry route.
      {"no main.ini, Path only per machine",
       [&](FakeSource& s) { s.Reg(kLm, kPelmoraKey, "Path", NoSeparator(pelmora_reg)); },
       {{FIELD(PelmoraDir), pelmora_reg}, {FIELD(AppDir), pelmora_reg}}},
      {"a per-user Path wins",
       [&](FakeSource& s) {
         s.Reg(kLm, kPelmoraKey, "Path", pelmora_reg);
         s.Reg(kCu, kPelmoraKey, "Path", pelmora_user);
       },
       {{FIELD(AppDir), pelmora_user}}},
      {"an empty per-user Path does not",
       [&](FakeSource& s) {
         s.Reg(kLm, kPelmoraKey, "Path", pelmora_reg);
         s.Reg(kCu, kPelmoraKey, "Path", "");
       },
       {{FIELD(AppDir), pelmora_reg}}},
      {"Path with its separator gets no second",
       [&](FakeSource& s) { s.Reg(kCu, kPelmoraKey, "Path", pelmora_user); },
       {{FIELD(AppDir), pelmora_user}}},
      {"no Path anywhere: the program's folder",
       [&](FakeSource& s) { s.Reg(kLm, kQuiltraKey, "Path", quiltra_reg); },
       {{FIELD(PelmoraDir), kProgramDir}, {FIELD(QuiltraDir), quiltra_reg}}},
      {"main.ini in the program's folder: the registry is not asked",
       [&](FakeSource& s) {
         MainIniWithoutKeys(s, kProgramDir);
         s.Reg(kCu, kPelmoraKey, "Path", pelmora_user);
       },
       {{FIELD(PelmoraDir), kProgramDir}}},

      // Network clients.
      {"VersionCode 8192 with ostrelclient.exe",
       [&](FakeSource& s) {
         s.Ini(kProgramDir + "pelmora.ini", "History", "VersionCode", "8192");
         s.files.insert(kProgramDir + "ostrelclient.exe");
       },
       {{FIELD(PelmoraExe), kProgramDir + "ostrelclient.exe"}, {FIELD(AppExe), kProgramDir + "ostrelclient.exe"}}},
      {"VersionCode 8192 without ostrelclient.exe",
       [&](FakeSource& s) { s.Ini(kProgramDir + "pelmora.ini", "History", "VersionCode", "8192"); },
       {{FIELD(PelmoraExe), kProgramDir + "pelmora.exe"}}},
      {"VersionCode 4096 with ostrelclient.exe",
       [&](FakeSource& s) {
         s.Ini(kProgramDir + "pelmora.ini", "History", "VersionCode", "4096");
         s.files.insert(kProgramDir + "ostrelclient.exe");
       },
       {{FIELD(PelmoraExe), kProgramDir + "pelmora.exe"}}},
      {"VersionCode in hexadecimal with more bits",
       [&](FakeSource& s) {
         s.Ini(kProgramDir + "pelmora.ini", "History", "VersionCode", "$12003");
         s.files.insert(kProgramDir + "ostrelclient.exe");
       },
       {{FIELD(PelmoraExe), kProgramDir + "ostrelclient.exe"}}},
      {"VersionCode not a number",
       [&](FakeSource& s) {
         s.Ini(kProgramDir + "pelmora.ini", "History", "VersionCode", "8192x");
         s.files.insert(kProgramDir + "ostrelclient.exe");
       },
       {{FIELD(PelmoraExe), kProgramDir + "pelmora.exe"}}},
      {"network client of the fax application found while Quiltra is in effect",
       [&](FakeSource& s) {
         Marker(s, "Quiltra");
         s.Reg(kLm, kPelmoraKey, "Path", pelmora_reg);
         s.Ini(pelmora_reg + "pelmora.ini", "History", "VersionCode", "8192");
         s.files.insert(pelmora_reg + "ostrelclient.exe");
       },
       {{FIELD(PelmoraExe), pelmora_reg + "ostrelclient.exe"}, {FIELD(AppExe), kProgramDir + "quiltra.exe"}},
       true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSource source;
    row.setup(source);
    const InstallationPaths p = ResolveInstallation(source);
    EXPECT_EQ(p.ProgramDir, kProgramDir);
    for (const Expect& e : row.expect) EXPECT_EQ(p.*e.field, e.value) << e.field_name;
    if (row.is_quiltra) {
      EXPECT_EQ(p.IsQuiltra, *row.is_quiltra);
    }
    if (row.user_app_mode) {
      EXPECT_EQ(p.UserAppMode, *row.user_app_mode);
    }
    CheckInvariants(p);
  }
}

TEST(ResolveInstallationTest, MarkerIsReadFromTheProgramsFolder) {
  FakeSource source;
  source.markers[Dir({"elsewhere"})] = "Quiltra";
  EXPECT_FALSE(ResolveInstallation(source).IsQuiltra);
}

// The guard: the first request resolves, later ones only count, the
// matching end request empties.
TEST(ResolvePathsTest, OnceOnlyGuard) {
  FakeSource first;
  FakeSource second;
  second.program_path = Dir({"other"}) + "pmsmtp.exe";

  ResolvePaths(first);
  EXPECT_EQ(AppDir(), kProgramDir);
  ResolvePaths(second);
  EXPECT_EQ(AppDir(), kProgramDir) << "a later request changes nothing";
  ReleasePaths();
  EXPECT_EQ(AppDir(), kProgramDir) << "the first request is still open";
  ReleasePaths();
  EXPECT_EQ(AppDir(), "");
  EXPECT_EQ(Paths().ProgramDir, "");
  EXPECT_EQ(Paths().AppExe, "");
  ReleasePaths();  // unmatched: nothing happens

  ResolvePaths(second);
  EXPECT_EQ(AppDir(), Dir({"other"})) << "a new first request resolves again";
  ReleasePaths();
  EXPECT_EQ(DataDir(), "");
}

}  // namespace
}  // namespace pm::paths
