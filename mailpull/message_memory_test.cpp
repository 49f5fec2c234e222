#include "mailpull/message_memory.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

TEST(ParseUidlReplyTest, TakesWellFormedLinesForExistingNumbers) {
  const std::string reply =
      "+OK 5 messages\r\n"
      "1 whqtswO00WBw418f9t5JxYwZ\r\n"
      "2 QhdPYR:00WBw1Ph7x7\r\n"
      "3 has a blank\r\n"          // an id holds no blank
      "4 " + std::string(71, 'x') + "\r\n"  // longer than RFC 1939 allows
      "x notanumber\r\n"
      "9 beyond-the-count\r\n"
      "5 twice-a\r\n"
      "5 twice-b\r\n"
      ".\r\n";
  const std::map<int32_t, std::string> ids = ParseUidlReply(reply, 5);
  EXPECT_EQ(ids, (std::map<int32_t, std::string>{{1, "whqtswO00WBw418f9t5JxYwZ"}, {2, "QhdPYR:00WBw1Ph7x7"}}));
}

TEST(MessageMemoryTest, SavesLoadsAndPrunes) {
  platform::testing::TempDir temp;
  const std::string path = temp.dir() + "mailpull.uidl";
  MessageMemory memory(path);
  memory.Load();
  EXPECT_EQ(memory.size(), 0u) << "a missing file is an empty memory";
  memory.Remember("a1", true);
  memory.Remember("b2", false);
  memory.Remember("c3", false);
  memory.Save();

  MessageMemory again(path);
  again.Load();
  EXPECT_TRUE(again.Known("a1"));
  EXPECT_TRUE(again.Faxed("a1"));
  EXPECT_TRUE(again.Known("b2"));
  EXPECT_FALSE(again.Faxed("b2"));
  EXPECT_FALSE(again.Known("zz"));

  EXPECT_TRUE(again.KeepOnly({{1, "b2"}, {2, "new"}}));
  EXPECT_FALSE(again.Known("a1"));
  EXPECT_TRUE(again.Known("b2"));
  EXPECT_FALSE(again.Known("new")) << "listing an id does not make it handled";
  EXPECT_FALSE(again.KeepOnly({{1, "b2"}}));
}

TEST(MessageMemoryTest, ForeignLinesInTheFileAreSkipped) {
  platform::testing::TempDir temp;
  const std::string path = temp.dir() + "mailpull.uidl";
  platform::WriteWholeFile(path, "# comment\nok1 faxed\n\nbad\x01id kept\nok2 kept\r\nok3\n");
  MessageMemory memory(path);
  memory.Load();
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_TRUE(memory.Faxed("ok1"));
  EXPECT_FALSE(memory.Faxed("ok2"));
  EXPECT_TRUE(memory.Known("ok3"));
}

TEST(MessageMemoryTest, SaveCreatesTheFolderAndThrowsWhenItCannot) {
  platform::testing::TempDir temp;
  MessageMemory memory(temp.dir() + "Logs" + platform::kPathSeparator + "mailpull.uidl");
  memory.Remember("a", true);
  memory.Save();
  EXPECT_TRUE(platform::FileExists(memory.path()));

  platform::WriteWholeFile(temp.dir() + "file", "x");
  MessageMemory blocked(temp.dir() + "file" + platform::kPathSeparator + "mailpull.uidl");
  blocked.Remember("a", true);
  EXPECT_THROW(blocked.Save(), std::exception);
}

// The lines a store appends, read back as a killed run left them: the last
// line of each id counts, and a line cut in the middle was never written.
TEST(MessageMemoryTest, AppendedStepsAreReadBackAsAKilledRunLeftThem) {
  struct Row {
    const char* name;
    std::string text;
    std::map<std::string, bool> unsettled;
    bool known;
    bool faxed;
    std::vector<std::string> tasks_not_saved = {};
  };
  const std::vector<Row> rows = {
      {"storing", "a storing\r\n", {{"a", false}}, true, false},
      {"tasked", "a storing\r\na tasked 00000012.tsk\r\n", {{"a", true}}, true, false, {"00000012.tsk"}},
      {"tasked as saved", "a tasked\r\n", {{"a", true}}, true, false},
      // Settled but never saved: its tasks may still be only in memory.
      {"settled", "a storing\r\na tasked 1.tsk\r\na tasked 2.tsk\r\na faxed\r\n", {}, true, true,
       {"1.tsk", "2.tsk"}},
      {"forgotten", "a faxed\r\na storing\r\na new\r\n", {}, false, false},
      {"cut while written", "a storing\r\na tasked 3.t", {{"a", false}}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::TempDir temp;
    const std::string path = temp.dir() + "mailpull.uidl";
    platform::WriteWholeFile(path, row.text);
    MessageMemory memory(path);
    memory.Load();
    EXPECT_EQ(memory.Unsettled(), row.unsettled);
    EXPECT_EQ(memory.Known("a"), row.known);
    EXPECT_EQ(memory.Faxed("a"), row.faxed);
    std::vector<std::string> tasks;
    for (const MessageMemory::UnsavedTask& unsaved : memory.TasksNotSaved()) {
      EXPECT_EQ(unsaved.id, "a");
      tasks.push_back(unsaved.task);
    }
    EXPECT_EQ(tasks, row.tasks_not_saved);
    EXPECT_EQ(memory.Changed(), !row.tasks_not_saved.empty());
  }
}

TEST(MessageMemoryTest, StepsGoToTheFileAtOnceAndSaveKeepsOneLinePerId) {
  platform::testing::TempDir temp;
  const std::string path = temp.dir() + "mailpull.uidl";
  MessageMemory memory(path);
  memory.Load();
  memory.BeginStore("a");
  EXPECT_EQ(platform::ReadWholeFile(path), "a storing\r\n") << "written before the store goes on";
  memory.NoteTaskVisible("a", "00000007.tsk");
  memory.Settle("a", true);
  memory.BeginStore("b");
  memory.Forget("b");
  EXPECT_EQ(platform::ReadWholeFile(path),
            "a storing\r\na tasked 00000007.tsk\r\na faxed\r\nb storing\r\nb new\r\n");
  EXPECT_TRUE(memory.Changed());
  memory.Save();
  EXPECT_FALSE(memory.Changed());
  memory.Settle("c", false);
  const std::string text = platform::ReadWholeFile(path);
  EXPECT_EQ(text.substr(text.find("\r\n") + 2), "a faxed\r\nc kept\r\n");
  MessageMemory again(path);
  again.Load();
  EXPECT_TRUE(again.TasksNotSaved().empty()) << "Save leaves no task to flush";
}

}  // namespace
}  // namespace pm::mailpull
