#include "platform/sync_together.h"

#include <gtest/gtest.h>

#include "platform/append_file.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// Files by their open handle and by path in one call: the held file stays
// open for its writer, a missing one fails alone under its own path, and
// the folders are flushed after them all.
TEST(SyncTogetherTest, HeldAndNamedFilesTogetherAndOnlyTheMissingOneFails) {
  TempDir temp;
  const std::string held_path = temp / "held.pdf";
  const std::string named_path = temp / "named.pdf";
  const std::string missing_path = temp / "missing.pdf";
  AppendFile held = AppendFile::CreateNew(held_path);
  held.Append("%PDF");
  WriteTestFile(named_path, "%PDF");

  const std::vector<SyncFailure> failures =
      SyncTogether({{held_path, &held}, {missing_path}, {named_path}}, {temp.dir()});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, missing_path);
  EXPECT_EQ(std::string(failures[0].error.what()).rfind("Flush " + missing_path + ": ", 0), 0u)
      << failures[0].error.what();

  ASSERT_TRUE(held.is_open());
  held.Append("-1.4");  // the writer's handle is still its own
  held.Close();
  EXPECT_EQ(ReadTestFile(held_path), "%PDF-1.4");
}

TEST(SyncTogetherTest, AClosedHeldFileIsFlushedByItsPath) {
  TempDir temp;
  const std::string path = temp / "task.tmp";
  AppendFile file = AppendFile::CreateNew(path);
  file.Append("line\r\n");
  file.Close();
  EXPECT_TRUE(SyncTogether({{path, &file}}, {}).empty());
}

}  // namespace
}  // namespace pm::platform
