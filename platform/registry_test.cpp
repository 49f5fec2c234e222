#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::TempDir;

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// Every test works under a key of its own: on POSIX in registry files of a
// temporary folder, on Windows in the real registry, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv("PM_REGISTRY_HKCU", temp_ / "hkcu.reg");
    SetEnv("PM_REGISTRY_HKLM", temp_ / "hklm.reg");
    std::random_device random;
    base_ = "Software\\PmPlatformTest\\" + std::to_string(random());
  }
  void TearDown() override {
    for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) DeleteRegistryTree(root, base_);
    SetEnv("PM_REGISTRY_HKCU", "");
    SetEnv("PM_REGISTRY_HKLM", "");
  }
  std::string Key(const std::string& sub) const { return base_ + "\\" + sub; }

  TempDir temp_;
  std::string base_;
};

constexpr RegistryRoot kCu = RegistryRoot::CurrentUser;
constexpr RegistryRoot kLm = RegistryRoot::LocalMachine;

TEST_F(RegistryTest, ReadsWhatWasWrittenUnderEachRoot) {
  WriteRegistryString(kCu, Key("Pelmora"), "Path", "C:\\User Path\\");
  WriteRegistryString(kLm, Key("Pelmora"), "Path", "C:\\Machine Path");
  WriteRegistryString(kLm, Key("Pelmora"), "DataPath", "\"quoted\"");
  struct Row {
    const char* name;
    RegistryRoot root;
    std::string key;
    const char* value_name;
    const char* expected;
  };
  const Row rows[] = {
      {"per-user value", kCu, Key("Pelmora"), "Path", "C:\\User Path\\"},
      {"machine value of the same name", kLm, Key("Pelmora"), "Path", "C:\\Machine Path"},
      {"quotes are kept", kLm, Key("Pelmora"), "DataPath", "\"quoted\""},
      {"value only under the other root", kCu, Key("Pelmora"), "DataPath", ""},
      {"names without regard to case", kCu, Key("PELMORA"), "path", "C:\\User Path\\"},
      {"missing value", kCu, Key("Pelmora"), "ClientDataPath", ""},
      {"missing key", kCu, Key("Quiltra"), "Path", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadRegistryString(row.root, row.key, row.value_name), row.expected);
  }
}

TEST_F(RegistryTest, WriteReplacesAValue) {
  WriteRegistryString(kCu, Key("P"), "Path", "old");
  WriteRegistryString(kCu, Key("P"), "PATH", "new");
  EXPECT_EQ(ReadRegistryString(kCu, Key("P"), "Path"), "new");
}

TEST_F(RegistryTest, DeleteTreeTakesSubkeysAndSparesSiblings) {
  WriteRegistryString(kCu, Key("Gone"), "A", "1");
  WriteRegistryString(kCu, Key("Gone\\Sub"), "B", "2");
  WriteRegistryString(kCu, Key("GoneToo"), "C", "3");
  DeleteRegistryTree(kCu, Key("gone"));
  EXPECT_EQ(ReadRegistryString(kCu, Key("Gone"), "A"), "");
  EXPECT_EQ(ReadRegistryString(kCu, Key("Gone\\Sub"), "B"), "");
  EXPECT_EQ(ReadRegistryString(kCu, Key("GoneToo"), "C"), "3");
  EXPECT_NO_THROW(DeleteRegistryTree(kCu, Key("Gone"))) << "already missing";
  EXPECT_THROW(DeleteRegistryTree(kCu, ""), SystemError);
}

TEST_F(RegistryTest, PosixFilesAreIniText) {
  if (kPathSeparator == '\\') GTEST_SKIP() << "the real registry";
  std::ofstream(temp_ / "hklm.reg") << "[SOFTWARE\\Norlo\\Pelmora]\r\n  Path = /opt/pelmora/  \r\n";
  EXPECT_EQ(ReadRegistryString(kLm, "software\\norlo\\pelmora", "Path"), "/opt/pelmora/");
  WriteRegistryString(kLm, "SOFTWARE\\Norlo\\Pelmora", "DataPath", "/var/pelmora/");
  std::ifstream in(temp_ / "hklm.reg", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "[SOFTWARE\\Norlo\\Pelmora]\r\n  Path = /opt/pelmora/  \r\nDataPath=/var/pelmora/\r\n");
}

TEST_F(RegistryTest, PosixWriteCreatesTheFolder) {
  if (kPathSeparator == '\\') GTEST_SKIP() << "the real registry";
  SetEnv("PM_REGISTRY_HKCU", temp_.dir() + "sub/dir/hkcu.reg");
  WriteRegistryString(kCu, Key("P"), "Path", "x");
  EXPECT_EQ(ReadRegistryString(kCu, Key("P"), "Path"), "x");
  EXPECT_TRUE(FileExists(temp_.dir() + "sub/dir/hkcu.reg"));
}

}  // namespace
}  // namespace pm::platform
