#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "hostkit/password_box.h"
#include "hostkit/testing/kit_fixture.h"

namespace pm::hostkit {
namespace {

TEST(KeyStoreTest, KeyFileIsForItsOwnerOnly) {
  testing::TempKit kit({});
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  struct stat st;
  ASSERT_EQ(stat(kit.Path(kKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KeyStoreTest, RefusesAKeyThatOthersMayRead) {
  struct Row {
    const char* name;
    mode_t mode;
    KeyStatus expected;
  } rows[] = {
      {"owner only", 0600, KeyStatus::kOk},
      {"owner read only", 0400, KeyStatus::kOk},
      {"group may read", 0640, KeyStatus::kUnsafe},
      {"others may read", 0604, KeyStatus::kUnsafe},
      {"group may write", 0620, KeyStatus::kUnsafe},
  };
  testing::TempKit kit({});
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  const std::string stored = *SealPassword(key, "secret");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(chmod(kit.Path(kKeyFileName).c_str(), row.mode), 0);
    std::string loaded;
    EXPECT_EQ(LoadInstallationKey(kit.dir(), loaded), row.expected);
    EXPECT_EQ(OpenStoredPassword(kit.dir(), stored).has_value(), row.expected == KeyStatus::kOk);
  }
}

// The programs may run under a service account of their own; the key is
// then made for that account (by root, who alone may give files away).
TEST(KeyStoreTest, KeyMadeForTheAccountThatRunsThePrograms) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a file for another account";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  testing::TempKit kit({});
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key, "nobody"), KeyStatus::kOk);
  struct stat st;
  ASSERT_EQ(stat(kit.Path(kKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing::TempKit other({});
  EXPECT_EQ(LoadOrCreateInstallationKey(other.dir(), key, "no-such-account-here"), KeyStatus::kMissing);
  EXPECT_FALSE(std::filesystem::exists(other.Path(kKeyFileName)));
}

TEST(KeyStoreTest, KeyThatIsALinkIsNotFollowed) {
  testing::TempKit kit({});
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  ASSERT_EQ(rename(kit.Path(kKeyFileName).c_str(), kit.Path("elsewhere.key").c_str()), 0);
  ASSERT_EQ(symlink(kit.Path("elsewhere.key").c_str(), kit.Path(kKeyFileName).c_str()), 0);
  EXPECT_EQ(LoadInstallationKey(kit.dir(), key), KeyStatus::kBroken);
}

}  // namespace
}  // namespace pm::hostkit
