#include <sys/stat.h>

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
