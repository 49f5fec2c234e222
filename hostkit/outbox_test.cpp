#include "hostkit/outbox.h"

#include <gtest/gtest.h>

#include <set>

#include "hostkit/kit_env.h"
#include "hostkit/testing/kit_fixture.h"

namespace pm::hostkit {
namespace {

TEST(OutboxTest, WritesEachMessageWholeUnderANewName) {
  testing::TempKit kit({});
  const std::string outbox = kit.dir() + "outbox" + kSeparator;  // created on demand
  const auto when = std::chrono::system_clock::now();
  std::set<std::string> names;
  for (const char* message : {"first\r\n", "second\r\n", "third\r\n"}) {
    const auto written = WriteToOutbox(outbox, message, when);  // the same second for all
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(kit.Read(written->substr(kit.dir().size())), message);
    names.insert(*written);
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(kit.List("outbox", ".eml").size(), 3u);
  EXPECT_TRUE(kit.List("outbox", ".tmp").empty());
}

TEST(OutboxTest, FolderThatCannotBeMadeWritesNothing) {
  testing::TempKit kit({});
  kit.Write("blocker", "a file where the folder should be");
  const std::string outbox = kit.dir() + "blocker" + kSeparator + "outbox" + kSeparator;
  EXPECT_FALSE(WriteToOutbox(outbox, "message\r\n", std::chrono::system_clock::now()).has_value());
}

}  // namespace
}  // namespace pm::hostkit
