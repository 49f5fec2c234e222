#include "platform/sync_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/append_file.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::TempDir;

TEST(SyncBatchTest, FlushesWaitForTheCommitAndFollowARenamedFile) {
  TempDir temp;
  SyncBatch batch;
  AppendFile file = AppendFile::CreateNew(temp / "a.part");
  file.Append("content");
  file.Sync();
  file.Close();
  // Renamed before the commit, as a part file is: the batch holds the file,
  // not its name.
  ASSERT_TRUE(RenameNoReplace(temp / "a.part", temp / "a.pdf"));
  WriteWholeFile(temp / "b.pdf", "other");
  SyncFile(temp / "b.pdf");
  SyncDirectory(temp.dir());
  SyncDirectory(temp.dir());
  EXPECT_EQ(batch.pending_files(), 2u);
  EXPECT_EQ(batch.pending_folders(), 1u) << "a folder is flushed once however often it is named";
  batch.Commit();
  EXPECT_EQ(batch.pending_files(), 0u);
  EXPECT_EQ(batch.pending_folders(), 0u);
  EXPECT_EQ(ReadTestFile(temp / "a.pdf"), "content");
}

TEST(SyncBatchTest, OnlyTheThreadThatOpenedItWaits) {
  TempDir temp;
  WriteWholeFile(temp / "a", "x");
  SyncBatch batch;
  std::thread other([&] {
    EXPECT_EQ(SyncBatch::OfThisThread(), nullptr);
    SyncFile(temp / "a");  // flushed at once
  });
  other.join();
  EXPECT_EQ(SyncBatch::OfThisThread(), &batch);
  EXPECT_EQ(batch.pending_files(), 0u);
  EXPECT_THROW(SyncBatch second, std::logic_error);
}

TEST(SyncBatchTest, AFullBatchCommitsBeforeItTakesMore) {
  TempDir temp;
  WriteWholeFile(temp / "a", "x");
  SyncBatch batch;
  for (std::size_t i = 0; i < SyncBatch::kMaxPendingFiles; ++i) SyncFile(temp / "a");
  EXPECT_EQ(batch.pending_files(), SyncBatch::kMaxPendingFiles);
  SyncFile(temp / "a");
  EXPECT_EQ(batch.pending_files(), 1u);
}

TEST(SyncBatchTest, AMissingFileIsReportedWhereItIsNamedAndNothingWaitsAfterTheBatch) {
  TempDir temp;
  {
    SyncBatch batch;
    EXPECT_THROW(SyncFile(temp / "missing"), SystemError);
    EXPECT_EQ(batch.pending_files(), 0u);
  }
  EXPECT_EQ(SyncBatch::OfThisThread(), nullptr);
}

}  // namespace
}  // namespace pm::platform
