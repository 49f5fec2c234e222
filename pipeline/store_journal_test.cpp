#include "pipeline/store_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline/attachment_stream.h"
#include "pipeline/task_file.h"
#include "pipeline/testing.h"
#include "platform/fs.h"

namespace pm::pipeline {
namespace {

using testing::ScratchFolder;

struct Lines : WalkerLog {
  void Line(std::string_view) override {}
};

class StoreJournalTest : public ::testing::Test {
 protected:
  // What a store killed at this point leaves: a copy of its journal as it
  // stands, under a journal name of its own.
  void Kill(const StoreJournal& journal) {
    std::filesystem::copy_file(journal.path(), scratch_.temp() + "~pms0BADF00D.jnl");
  }
  std::string Attachment(StoreJournal& journal, const std::string& name, std::size_t bytes) {
    UniqueFileName unique = MakeUniqueFileName(scratch_.temp() + name);
    AttachmentStream stream("~pms", &journal);
    stream.Begin(unique.path, std::move(unique.reservation));
    stream.buffer().append(bytes, 'x');
    stream.Flush();
    return stream.SaveAs();
  }
  UnfinishedStores Restart() {
    return RemoveUnfinishedStores(scratch_.temp(), "~pms", {scratch_.temp(), scratch_.spool()});
  }
  void Lay(const std::string& path, const std::string& content) { platform::WriteWholeFile(path, content); }

  ScratchFolder scratch_;
  Lines log_;
};

// The fax application's own files (a document in temp, a placeholder and a
// task of its own in spool) are never touched; what the killed store made
// goes, whether it was killed after its attachments or after its task.
TEST_F(StoreJournalTest, ARestartRemovesWhatAKilledStoreMadeAndNothingElse) {
  const struct {
    const char* name;
    bool task;
  } rows[] = {{"killed after its attachments", false}, {"killed after its task", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lay(scratch_.temp() + "scan.pdf", "%PDF");
    Lay(scratch_.spool() + "tsk0001.tmp", "the fax application's");
    Lay(scratch_.spool() + "tsk0002.tsk", "/del /s /t:1 /email:a /f:\"scan.pdf\"");
    {
      StoreJournal journal(scratch_.temp(), "~pms");
      const std::string small = Attachment(journal, "doc.pdf", 100);
      Attachment(journal, "big.pdf", 3 * AttachmentStream::kFlushThreshold);
      // The first number's placeholder is the fax application's: passed over.
      uint16_t next = 1;
      TaskSpool spool(scratch_.spool(), [&next] { return next++; });
      if (row.task) {
        EXPECT_EQ(spool.Write("/del /s /t:1 /email:a /f:\"" + small + "\"", log_, &journal), "tsk0003.tsk");
      }
      Kill(journal);
    }  // the copy's store is left unfinished; this one ended normally
    const UnfinishedStores found = Restart();
    EXPECT_EQ(found.journals, 1);
    EXPECT_EQ(found.removed, row.task ? 3 : 2);
    EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{"scan.pdf"});
    EXPECT_EQ(ScratchFolder::Names(scratch_.spool()), (std::vector<std::string>{"tsk0001.tmp", "tsk0002.tsk"}));
  }
}

// For a program whose tasks the fax application may have taken already: a
// task that had its name stays with the files it names, and the rest of
// the store goes.
TEST_F(StoreJournalTest, ARestartKeepingVisibleTasksKeepsThemWithTheirFiles) {
  const struct {
    const char* name;
    bool task;
    std::vector<std::string> temp_left;
    std::vector<std::string> spool_left;
  } rows[] = {{"killed after its attachments", false, {}, {}},
              {"killed after its task", true, {"doc.pdf"}, {"tsk0001.tsk"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder scratch;
    std::string small;
    {
      StoreJournal journal(scratch.temp(), "~pms");
      UniqueFileName unique = MakeUniqueFileName(scratch.temp() + "doc.pdf");
      AttachmentStream stream("~pms", &journal);
      stream.Begin(unique.path, std::move(unique.reservation));
      stream.buffer().append(100, 'x');
      stream.Flush();
      small = stream.SaveAs();
      UniqueFileName other = MakeUniqueFileName(scratch.temp() + "big.pdf");
      AttachmentStream unnamed("~pms", &journal);
      unnamed.Begin(other.path, std::move(other.reservation));
      unnamed.buffer().append(100, 'y');
      unnamed.Flush();
      unnamed.SaveAs();
      uint16_t next = 1;
      TaskSpool spool(scratch.spool(), [&next] { return next++; });
      if (row.task) spool.Write("/del /s /t:1 /email:a /f:\"" + small + "\"", log_, &journal);
      std::filesystem::copy_file(journal.path(), scratch.temp() + "~pms0BADF00D.jnl");
    }
    const UnfinishedStores found =
        RemoveUnfinishedStores(scratch.temp(), "~pms", {scratch.temp(), scratch.spool()}, true);
    EXPECT_EQ(found.journals, 1);
    EXPECT_EQ(found.kept_tasks,
              row.task ? std::vector<std::string>{scratch.spool() + "tsk0001.tsk"} : std::vector<std::string>{});
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()), row.temp_left);
    EXPECT_EQ(ScratchFolder::Names(scratch.spool()), row.spool_left);
    if (row.task) {
      EXPECT_EQ(FilesOfTask(scratch.spool() + "tsk0001.tsk"), std::vector<std::string>{small});
    }
  }
}

// A store that ended has no journal: its files and task stay.
TEST_F(StoreJournalTest, AFinishedStoreLeavesNoJournal) {
  std::string file;
  {
    StoreJournal journal(scratch_.temp(), "~pms");
    file = Attachment(journal, "doc.pdf", 100);
    EXPECT_TRUE(IsJournalName(journal.path().substr(scratch_.temp().size()), "~pms"));
    journal.Close();
  }
  EXPECT_EQ(Restart().journals, 0);
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{"doc.pdf"});
}

// Only the program's own journals count, and a journal names nothing
// outside the folders it is given (a damaged one cannot reach further).
TEST_F(StoreJournalTest, OtherJournalsAndOtherFoldersAreLeftAlone) {
  const std::string outside = scratch_.Folder("elsewhere");
  std::filesystem::create_directories(outside);
  Lay(outside + "keep.pdf", "x");
  Lay(scratch_.temp() + "mine.pdf", "x");
  Lay(scratch_.temp() + "theirs.pdf", "x");
  Lay(scratch_.temp() + "~pms00000001.jnl", "+" + outside + "keep.pdf\r\n+" + scratch_.temp() + "mine.pdf\r\n");
  Lay(scratch_.temp() + "~pm00000001.jnl", "+" + scratch_.temp() + "theirs.pdf\r\n");
  // A last line the kill cut off names nothing.
  Lay(scratch_.temp() + "~pms00000002.jnl", "+" + scratch_.temp() + "theirs.p");
  const UnfinishedStores found = Restart();
  EXPECT_EQ(found.journals, 2);
  EXPECT_EQ(found.removed, 1);
  EXPECT_TRUE(platform::FileExists(outside + "keep.pdf"));
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), (std::vector<std::string>{"theirs.pdf", "~pm00000001.jnl"}));
}

}  // namespace
}  // namespace pm::pipeline
