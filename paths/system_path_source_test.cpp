// The resolution over the real platform layer: files in a temporary folder,
// registry values under a test key (POSIX: registry files named by
// PM_REGISTRY_HKCU / PM_REGISTRY_HKLM), and the host kit's res.dll builds.
#include "paths/system_path_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/registry_for_tests.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::paths {
namespace {

using platform::RegistryRoot;
using platform::testing::TempDir;
using platform::testing::WriteTestFile;

std::string NoSeparator(std::string dir) {
  dir.pop_back();
  return dir;
}

// The res.dll builds of the host kit, when the build has them.
const char* ResLibrary(bool quiltra) {
#if defined(PM_RES_PELMORA) && defined(PM_RES_QUILTRA)
  return quiltra ? PM_RES_QUILTRA : PM_RES_PELMORA;
#else
  (void)quiltra;
  return nullptr;
#endif
}

class SystemPathSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_.dir() + "app" + platform::kPathSeparator;
    data_ = temp_.dir() + "data" + platform::kPathSeparator;
    registry_app_ = temp_.dir() + "registered" + platform::kPathSeparator;
    std::filesystem::create_directories(app_);
    std::filesystem::create_directories(data_);

    WriteTestFile(app_ + "main.ini", "[Path]\r\nDataPath=" + NoSeparator(data_) + "\r\n");
    WriteTestFile(app_ + "pelmora.ini", "[History]\r\nVersionCode=8192\r\n");
    WriteTestFile(app_ + "ostrelclient.exe", "");
    platform::WriteRegistryString(RegistryRoot::LocalMachine, Key("SOFTWARE\\Norlo\\Pelmora"), "Path",
                                  NoSeparator(registry_app_));
    platform::WriteRegistryString(RegistryRoot::LocalMachine, Key("SOFTWARE\\Norlo\\Quiltra"), "Path",
                                  temp_.dir() + "machine-quiltra");
    platform::WriteRegistryString(RegistryRoot::CurrentUser, Key("SOFTWARE\\Norlo\\Quiltra"), "Path",
                                  registry_app_);
  }

  std::string Key(const std::string& key) const { return registry_.Key(key); }
  SystemPathSource Source() const { return SystemPathSource(app_ + "pmsmtp.exe", registry_.base() + "\\"); }

  TempDir temp_;
  platform::testing::TestRegistryKey registry_{"Software\\PmPathsTest"};
  std::string app_, data_, registry_app_;
};

TEST_F(SystemPathSourceTest, FaxApplicationFolder) {
  const InstallationPaths p = ResolveInstallation(Source());
  EXPECT_FALSE(p.IsQuiltra);
  EXPECT_EQ(p.ProgramDir, app_);
  EXPECT_EQ(p.AppDir, app_);
  EXPECT_EQ(p.DataDir, data_);
  EXPECT_EQ(p.PelmoraExe, app_ + "ostrelclient.exe");
  EXPECT_EQ(p.QuiltraDir, registry_app_) << "the per-user Path wins over the machine's";
}

TEST_F(SystemPathSourceTest, ProductMarkerFromResDll) {
  if (!ResLibrary(true)) GTEST_SKIP() << "the build has no res.dll of the host kit";
  struct Row {
    const char* name;
    bool quiltra_build;
    bool expected;
  };
  const Row rows[] = {{"Quiltra build", true, true}, {"Pelmora build", false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::copy_file(ResLibrary(row.quiltra_build), app_ + "res.dll",
                               std::filesystem::copy_options::overwrite_existing);
    const InstallationPaths p = ResolveInstallation(Source());
    EXPECT_EQ(p.IsQuiltra, row.expected);
    EXPECT_EQ(p.AppDir, app_);
    EXPECT_EQ(p.DataDir, data_);
    EXPECT_EQ(p.PelmoraDir, row.expected ? registry_app_ : app_);
  }
}

TEST_F(SystemPathSourceTest, MissingOrForeignLibraryHasNoMarker) {
  const SystemPathSource source = Source();
  EXPECT_EQ(source.ReadProductMarker(app_), "");
  std::filesystem::copy_file(app_ + "main.ini", app_ + "res.dll");
  EXPECT_EQ(source.ReadProductMarker(app_), "") << "not a library";
}

TEST(SystemPathSourceRunningProgramTest, ProgramDirIsTheTestProgramsFolder) {
  const InstallationPaths p = ResolveInstallation(SystemPathSource());
  EXPECT_EQ(p.ProgramDir, platform::DirectoryOf(platform::ExecutablePath()));
  EXPECT_FALSE(p.AppDir.empty());
}

}  // namespace
}  // namespace pm::paths
