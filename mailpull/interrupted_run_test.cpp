#include "mailpull/interrupted_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline/attachment_stream.h"
#include "pipeline/store_journal.h"
#include "pipeline/task_file.h"
#include "pipeline/testing.h"
#include "platform/fs.h"

namespace pm::mailpull {
namespace {

using pipeline::testing::ScratchFolder;

// A data folder with temp, spool and Logs, a mailbox state and what a store
// killed at a chosen step left.
class InterruptedRunTest : public ::testing::Test {
 protected:
  std::string data() const {
    const std::string temp = scratch_.temp();
    return temp.substr(0, temp.size() - std::string("temp").size() - 1);
  }
  std::string state() const { return scratch_.Folder("Logs") + "mailpull.uidl"; }
  std::string lock() const { return scratch_.Folder("Logs") + "mailpull.lock"; }

  // A store of the default mailbox killed after its attachment, or after
  // its task as well; the journal is copied as it stood.
  void KilledStore(bool with_task) {
    pipeline::StoreJournal journal(scratch_.temp(), "~pm");
    pipeline::UniqueFileName unique = pipeline::MakeUniqueFileName(scratch_.temp() + "doc.pdf");
    pipeline::AttachmentStream stream("~pm", &journal);
    stream.Begin(unique.path, std::move(unique.reservation));
    stream.buffer().append(100, 'x');
    stream.Flush();
    const std::string file = stream.SaveAs();
    if (with_task) {
      pipeline::TaskSpool spool(scratch_.spool(), pipeline::testing::CountingTaskNumbers());
      spool.Write("/del /pop3 /s /t:1 /email:a /f:\"" + file + "\"", log_, &journal);
    }
    std::filesystem::copy_file(journal.path(), scratch_.temp() + "~pm0BADF00D.jnl");
  }

  ScratchFolder scratch_;
  pipeline::testing::FakeLog log_;
};

TEST_F(InterruptedRunTest, TheStoreAKilledRunLeftIsSettledAgainstItsJournal) {
  struct Row {
    const char* name;
    bool task;          // the killed store's task had its name
    std::string lines;  // the state as the killed run left it
    bool faxed;         // else forgotten, to be fetched again
    std::vector<std::string> temp_left;
  };
  const std::vector<Row> rows = {
      {"killed before its task", false, "m1 storing\r\n", false, {}},
      {"killed as its task got its name", true, "m1 storing\r\n", true, {"doc.pdf"}},
      {"killed after the task was noted", true, "m1 storing\r\nm1 tasked tsk0001.tsk\r\n", true, {"doc.pdf"}},
  };
  // A POP3 unique id, and an IMAP one (UIDVALIDITY and UID).
  for (const std::string id : {"m1", "1700000000.42"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(id + ": " + row.name);
      std::filesystem::remove_all(scratch_.Folder("temp"));
      std::filesystem::remove_all(scratch_.Folder("spool"));
      std::filesystem::create_directories(scratch_.Folder("temp"));
      std::filesystem::create_directories(scratch_.Folder("spool"));
      std::filesystem::create_directories(scratch_.Folder("Logs"));
      KilledStore(row.task);
      std::string lines = row.lines;
      for (std::size_t at = 0; (at = lines.find("m1 ", at)) != std::string::npos; at += id.size())
        lines.replace(at, 2, id);
      platform::WriteWholeFile(state(), lines);
      MessageMemory memory(state());
      memory.Load();
      FetchLog log("");
      const platform::FileLock held = SettleInterruptedRun(data(), "~pm", lock(), &memory, log);
      EXPECT_TRUE(held.held());
      EXPECT_TRUE(memory.Unsettled().empty());
      EXPECT_EQ(memory.Faxed(id), row.faxed);
      MessageMemory saved(state());
      saved.Load();
      EXPECT_EQ(saved.Known(id), row.faxed) << "the outcome is saved";
      EXPECT_TRUE(saved.TasksNotSaved().empty());
      EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), row.temp_left) << "no journal, no part file";
      EXPECT_EQ(ScratchFolder::Names(scratch_.spool()),
                row.task ? std::vector<std::string>{"tsk0001.tsk"} : std::vector<std::string>{});
    }
  }
}

// While another run of the mailbox holds the lock, its store may be going
// on: nothing is removed and nothing settled.
TEST_F(InterruptedRunTest, NothingIsTouchedWhileAnotherRunHoldsTheLock) {
  std::filesystem::create_directories(scratch_.Folder("Logs"));
  KilledStore(false);
  platform::WriteWholeFile(state(), "m1 storing\r\n");
  const platform::FileLock other = platform::FileLock::TryTake(lock());
  ASSERT_TRUE(other.held());
  MessageMemory memory(state());
  memory.Load();
  FetchLog log("");
  EXPECT_FALSE(SettleInterruptedRun(data(), "~pm", lock(), &memory, log).held());
  EXPECT_FALSE(memory.Settled("m1"));
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()).size(), 2u) << "the attachment and the journal stay";
}

}  // namespace
}  // namespace pm::mailpull

namespace pm::mailpull {
namespace {

// A task of a run that ended before its save, with its file: kept when its
// bytes are there; when the machine stopped before they reached the disk
// (the task or a file empty), every task of the message goes with its
// files, and the message is fetched again.
TEST_F(InterruptedRunTest, AnUnsavedTaskThatLostItsBytesIsRemovedAndItsMessageFetchedAgain) {
  struct Row {
    const char* name;
    std::string first_file;  // the content of the first task's file
    std::string second_task;
    bool kept;
    std::vector<std::string> temp_left;
  };
  const std::vector<Row> rows = {
      {"whole", "%PDF", "/del /pop3 /s /t:1 /email:a /f:\"B\"", true, {"a.pdf", "b.pdf"}},
      {"a file empty", "", "/del /pop3 /s /t:1 /email:a /f:\"B\"", false, {}},
      // The file of the task that lost its bytes is named nowhere any more.
      {"a task empty", "%PDF", "", false, {"b.pdf"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* folder : {"temp", "spool", "Logs"}) {
      std::filesystem::remove_all(scratch_.Folder(folder));
      std::filesystem::create_directories(scratch_.Folder(folder));
    }
    const std::string a = scratch_.temp() + "a.pdf";
    const std::string b = scratch_.temp() + "b.pdf";
    platform::WriteWholeFile(a, row.first_file);
    platform::WriteWholeFile(b, "%PDF");
    platform::WriteWholeFile(scratch_.spool() + "tsk0001.tsk", "/del /pop3 /s /t:1 /email:a /f:\"" + a + "\"");
    std::string second = row.second_task;
    if (const std::size_t at = second.find("\"B\""); at != std::string::npos) second.replace(at, 3, "\"" + b + "\"");
    platform::WriteWholeFile(scratch_.spool() + "tsk0002.tsk", second);
    platform::WriteWholeFile(state(), "m1 storing\r\nm1 tasked tsk0001.tsk\r\nm1 tasked tsk0002.tsk\r\nm1 faxed\r\n"
                                      "m2 faxed\r\n");
    MessageMemory memory(state());
    memory.Load();
    FetchLog log("");
    SettleInterruptedRun(data(), "~pm", lock(), &memory, log);
    EXPECT_EQ(memory.Faxed("m1"), row.kept);
    EXPECT_EQ(memory.Known("m1"), row.kept);
    EXPECT_TRUE(memory.Faxed("m2"));
    MessageMemory saved(state());
    saved.Load();
    EXPECT_EQ(saved.Known("m1"), row.kept) << "saved";
    EXPECT_TRUE(saved.TasksNotSaved().empty());
    const std::vector<std::string> tasks = {"tsk0001.tsk", "tsk0002.tsk"};
    EXPECT_EQ(ScratchFolder::Names(scratch_.spool()), row.kept ? tasks : std::vector<std::string>());
    EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), row.temp_left);
  }
}

}  // namespace
}  // namespace pm::mailpull
