#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/registry_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::WriteTestFile;

// Every test works under a key of its own.
class RegistryTest : public ::testing::Test {
 protected:
  std::string Key(const std::string& sub) const { return registry_.Key(sub); }
  const testing::TempDir& files() const { return registry_.files(); }

  testing::TestRegistryKey registry_{"Software\\PmPlatformTest"};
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
  WriteTestFile(files() / "hklm.reg", "[SOFTWARE\\Norlo\\Pelmora]\r\n  Path = /opt/pelmora/  \r\n");
  EXPECT_EQ(ReadRegistryString(kLm, "software\\norlo\\pelmora", "Path"), "/opt/pelmora/");
  WriteRegistryString(kLm, "SOFTWARE\\Norlo\\Pelmora", "DataPath", "/var/pelmora/");
  EXPECT_EQ(ReadTestFile(files() / "hklm.reg"),
            "[SOFTWARE\\Norlo\\Pelmora]\r\n  Path = /opt/pelmora/  \r\nDataPath=/var/pelmora/\r\n");
}

TEST_F(RegistryTest, PosixWriteCreatesTheFolder) {
  if (kPathSeparator == '\\') GTEST_SKIP() << "the real registry";
  testing::SetEnv("PM_REGISTRY_HKCU", files().dir() + "sub/dir/hkcu.reg");
  WriteRegistryString(kCu, Key("P"), "Path", "x");
  EXPECT_EQ(ReadRegistryString(kCu, Key("P"), "Path"), "x");
  EXPECT_TRUE(FileExists(files().dir() + "sub/dir/hkcu.reg"));
}

}  // namespace
}  // namespace pm::platform
