/*
 * Checks how a task line is built from recipient, sender and files, which values are refused, and
 * how a line becomes a .tsk file in the spool folder. The content tests compare whole strings, so
 * the order of switches, the blanks and the line ends are fixed here. The spool tests work on a
 * real scratch folder and read names and bytes back; apart from the clock test they take their
 * numbers from a counter, so the expected names are known. The last tests run CreateSmtpTask from
 * the envelope to the spool and the log, on success, on refusal and when writing fails.
 */
#include "pipeline/task_file.h"

#include <gtest/gtest.h>

#include "pipeline/testing.h"
#include "platform/error.h"

namespace pm::pipeline {
namespace {

using testing::FakeLog;
using testing::ReadFile;
using testing::ScratchFolder;

TEST(SmtpTaskContentTest, FirstLineCarriesTheFilesFurtherLinesABareFileSwitch) {
  const struct {
    const char* name;
    SmtpEnvelope envelope;
    std::vector<std::string> files;
    const char* content;
  } cases[] = {
      {"one_recipient_one_file", {"s@x.ru", {"r1@fax"}}, {"C:\\t\\a.pdf"},
       "/del /s /t:r1@fax /email:s@x.ru /f:\"C:\\t\\a.pdf\""},
      {"two_recipients_two_files", {"s@x.ru", {"r1@fax", "r2@fax"}}, {"P1", "P2"},
       "/del /s /t:r1@fax /email:s@x.ru /f:\"P1\" /f:\"P2\"\r\n/s /t:r2@fax /email:s@x.ru /f:"},
      {"values_cleaned", {"a \"b\"\r\n@y", {"r 1\t@fax"}}, {"P1"}, "/del /s /t:r1@fax /email:ab@y /f:\"P1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SmtpTaskContent(c.envelope, c.files), c.content);
  }
}

TEST(FetchTaskLineTest, OneFileAndMergedLines) {
  EXPECT_EQ(FetchOneFileTaskLine("+74951234567", "ivan@x.ru", "T\\a.pdf"),
            "/del /pop3 /s /t:+74951234567 /email:ivan@x.ru /f:\"T\\a.pdf\"");
  // Each FetchFileArg ends with a blank, so two of them give both the blank between the files and
  // the one at the end of the line.
  EXPECT_EQ(FetchMergedTaskLine("123", "ivan@x.ru", FetchFileArg("P1") + FetchFileArg("P2")),
            "/del /pop3 /s /t:123 /email:ivan@x.ru /f:\"P1\" /f:\"P2\" ");
  // Empty values are not refused: the switches stay in the line with nothing after the colon.
  EXPECT_EQ(FetchOneFileTaskLine("", "", "P"), "/del /pop3 /s /t: /email: /f:\"P\"");
}

// No road may hand the writer a value that starts a switch of its own; if
// one does, no task is written. Blanks and control bytes are taken out
// before the "/" is looked for, so they cannot hide one.
TEST(SwitchValueTest, AValueWithASlashIsNoTaskValue) {
  const struct {
    std::string value;
    bool safe;
  } cases[] = {
      {"+7 495 123-45-67", true},
      {"5551234@fax", true},
      {"(0495) 123.45#67*8", true},
      {"\xD0\xE5\xF1\xF2 <ivan@x.ru>", true},
      {"", true},
      {"5551234/t:666", false},
      {"5551234 /t:666", false},
      {"5551234\x0b/t:666\x0c/t:777\x09x\x7f", false},
      {"/", false},
      {"1@fax/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsSafeSwitchValue(c.value), c.safe);
  }
}

// In the further recipient row the blank is dropped but the "/" stays, so "2 /t:666@fax" is
// refused. One bad recipient stops the whole content, even when the first one is fine.
TEST(SwitchValueTest, TheWriterRefusesSuchARecipientOrSender) {
  const struct {
    const char* name;
    SmtpEnvelope envelope;
  } smtp[] = {
      {"first recipient", {"s@x.ru", {"555/t:666@fax"}}},
      {"a further recipient", {"s@x.ru", {"1@fax", "2 /t:666@fax"}}},
      {"sender", {"s/t:666@x.ru", {"1@fax"}}},
  };
  for (const auto& row : smtp) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(SmtpTaskContent(row.envelope, {"P"}), platform::SystemError);
  }
  EXPECT_THROW(FetchOneFileTaskLine("555\x0b/t:666", "i@x.ru", "P"), platform::SystemError);
  EXPECT_THROW(FetchMergedTaskLine("555", "i/t:1@x.ru", FetchFileArg("P")), platform::SystemError);
  // The message quotes the value as cleaned: the vertical tab of the input is gone from the
  // expected text.
  try {
    FetchOneFileTaskLine("5551234\x0b/t:666", "i@x.ru", "P");
  } catch (const platform::SystemError& error) {
    EXPECT_STREQ(error.what(),
                 "Create task refused: the /t: value \"5551234/t:666\" holds a \"/\", which would start a switch");
  }
}

TEST(CleanSwitchValueTest, RemovesWhatCouldStartAnotherSwitchOrLine) {
  // Cleaning alone leaves "/" in place ("x/del/s/t:evil"), which is why IsSafeSwitchValue is
  // needed as well. The row with zero bytes gives its length because a plain literal would end at
  // the first one; 9 counts its eight characters and the literal's own terminator, and both zeros
  // are dropped. In the last row "b" is a literal of its own, since "\x7fb" would be read as one
  // longer escape.
  const std::pair<std::string, std::string> cases[] = {
      {"+7 495 123-45-67", "+7495123-45-67"},
      {"x\r\n/del /s /t:evil", "x/del/s/t:evil"},
      {std::string("a\0b\"c\"\td", 9), "abcd"},
      {"\xD0\xE5\xF1\xF2", "\xD0\xE5\xF1\xF2"},
      {"5551234\x0b/t:666\x0c/t:777", "5551234/t:666/t:777"},
      {"555\x0b/t:9@fax", "555/t:9@fax"},
      {"a\x01\x1b[2J\x1f\x7f" "b", "a[2Jb"},
  };
  for (const auto& [value, clean] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(CleanSwitchValue(value), clean);
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty spool folder
// and an empty log.
class TaskSpoolTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
  FakeLog log_;
};

TEST_F(TaskSpoolTest, WritesContentAndLineEndUnderANewName) {
  TaskSpool spool(scratch_.spool(), testing::CountingTaskNumbers(0xAB1));
  EXPECT_EQ(spool.Write("/del /s /t:r@fax /email:s /f:\"P\"", log_), "tsk0AB1.tsk");
  EXPECT_EQ(ReadFile(scratch_.spool() + "tsk0AB1.tsk"), "/del /s /t:r@fax /email:s /f:\"P\"\r\n");
  // Listing the whole folder also shows that the placeholder tsk0AB1.tmp is gone after the rename.
  EXPECT_EQ(ScratchFolder::Names(scratch_.spool()), std::vector<std::string>{"tsk0AB1.tsk"});
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Create task \"tsk0AB1.tsk\" in spool",
                                                  "Command line: /del /s /t:r@fax /email:s /f:\"P\""}));
}

TEST_F(TaskSpoolTest, PassesOverNumbersWhoseTaskOrPlaceholderExists) {
  testing::WriteFile(scratch_.spool() + "tsk0001.tsk", "old");
  testing::WriteFile(scratch_.spool() + "tsk0002.tmp", "");
  // The source yields 0, 1, 2, 3: 0 is not a valid number, 1 is taken by a .tsk and 2 by a .tmp,
  // so the task gets 3.
  TaskSpool spool(scratch_.spool(), testing::CountingTaskNumbers(0));
  EXPECT_EQ(spool.Write("C", log_), "tsk0003.tsk");
  EXPECT_EQ(ReadFile(scratch_.spool() + "tsk0001.tsk"), "old");
  EXPECT_EQ(ScratchFolder::Names(scratch_.spool()),
            (std::vector<std::string>{"tsk0001.tsk", "tsk0002.tmp", "tsk0003.tsk"}));
}

// In two steps: the placeholder holds the content until the commit names
// it; a task name another writer took meanwhile is passed over, and that
// writer's task stays as it was.
TEST_F(TaskSpoolTest, PreparedTaskGetsItsNameAtTheCommitAndPassesOverATakenOne) {
  TaskSpool spool(scratch_.spool(), testing::CountingTaskNumbers(0x10));
  // Numbers are drawn at Prepare(), not at Commit(): the first task holds 0x10 and the second
  // 0x11. When tsk0011.tsk turns up before the second commit, the next number drawn is 0x12.
  TaskSpool::Prepared first = spool.Prepare("A");
  TaskSpool::Prepared second = spool.Prepare("B");
  EXPECT_EQ(spool.Placeholder(first), scratch_.spool() + "tsk0010.tmp");
  EXPECT_EQ(ReadFile(spool.Placeholder(second)), "B\r\n");
  testing::WriteFile(scratch_.spool() + "tsk0011.tsk", "other");

  EXPECT_EQ(spool.Commit(first), "tsk0010.tsk");
  EXPECT_EQ(spool.Commit(second), "tsk0012.tsk");
  EXPECT_EQ(ReadFile(scratch_.spool() + "tsk0010.tsk"), "A\r\n");
  EXPECT_EQ(ReadFile(scratch_.spool() + "tsk0011.tsk"), "other");
  EXPECT_EQ(ReadFile(scratch_.spool() + "tsk0012.tsk"), "B\r\n");
  EXPECT_EQ(ScratchFolder::Names(scratch_.spool()),
            (std::vector<std::string>{"tsk0010.tsk", "tsk0011.tsk", "tsk0012.tsk"}));
  EXPECT_TRUE(log_.lines.empty());  // the caller logs once the folder is flushed
  TaskSpool::LogCreated("tsk0010.tsk", "A", log_);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Create task \"tsk0010.tsk\" in spool", "Command line: A"}));
}

TEST_F(TaskSpoolTest, TwoTasksNeverShareAName) {
  TaskSpool first(scratch_.spool(), testing::CountingTaskNumbers(7));
  // Both spools count from 7 on their own, so what keeps them apart is the name found taken in the
  // folder: the second one meets tsk0007.tsk and goes on to 8.
  TaskSpool second(scratch_.spool(), testing::CountingTaskNumbers(7));
  EXPECT_EQ(first.Write("A", log_), "tsk0007.tsk");
  EXPECT_EQ(second.Write("B", log_), "tsk0008.tsk");
  EXPECT_EQ(ReadFile(scratch_.spool() + "tsk0007.tsk"), "A\r\n");
}

TEST_F(TaskSpoolTest, CreatesAMissingSpoolFolder) {
  // Folder() only builds a path, so neither "data" nor "spool" below it exists yet and both levels
  // have to be made.
  const std::string missing = scratch_.Folder("data") + "spool" + platform::kPathSeparator;
  TaskSpool spool(missing, testing::CountingTaskNumbers());
  EXPECT_EQ(spool.Write("C", log_), "tsk0001.tsk");
  EXPECT_EQ(ReadFile(missing + "tsk0001.tsk"), "C\r\n");
}

TEST_F(TaskSpoolTest, UnwritableSpoolThrowsAndLogsNothing) {
  // A file where the folder should be: the folder cannot be made.
  testing::WriteFile(scratch_.Folder("blocked").substr(0, scratch_.Folder("blocked").size() - 1), "");
  TaskSpool spool(scratch_.Folder("blocked"), testing::CountingTaskNumbers());
  EXPECT_THROW(spool.Write("C", log_), platform::SystemError);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(TaskSpoolTest, ClockNumbersNameTskFourHexDigitsTsk) {
  TaskSpool spool(scratch_.spool());
  std::string name = spool.Write("C", log_);
  // Three letters, four digits and four characters of extension make 11. ASSERT ends the test here
  // on a shorter name, for which the substr(7) below could throw.
  ASSERT_EQ(name.size(), 11u);
  EXPECT_EQ(name.substr(0, 3), "tsk");
  // The first character from position 3 on that is no upper-case hexadecimal digit must be the dot
  // at 7, so positions 3 to 6 are all digits.
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), 7u);
  EXPECT_EQ(name.substr(7), ".tsk");
}

TEST(SmtpCreateTaskTest, RefusesWithoutFileOrRecipientAndAlwaysEmptiesTheFiles) {
  const struct {
    const char* name;
    SmtpEnvelope envelope;
    std::vector<std::string> files;
    std::vector<std::string> log;
    std::size_t tasks;
  } cases[] = {
      {"no_file", {"s", {"r@fax"}}, {}, {"Create task failed, no file"}, 0},
      {"no_recipient", {"s", {}}, {"P1"}, {"Create task failed, no recipient"}, 0},
      {"written",
       {"s", {"r@fax"}},
       {"P1"},
       {"Create task \"tsk0001.tsk\" in spool", "Command line: /del /s /t:r@fax /email:s /f:\"P1\""},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder, log and counter for each row, so that the written row gets tsk0001 and the counts
    // do not add up across rows.
    ScratchFolder scratch;
    FakeLog log;
    TaskSpool spool(scratch.spool(), testing::CountingTaskNumbers());
    // A copy, because CreateSmtpTask empties the list it is given and the table is const.
    std::vector<std::string> files = c.files;
    CreateSmtpTask(c.envelope, files, spool, log);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(log.lines, c.log);
    EXPECT_EQ(ScratchFolder::Names(scratch.spool()).size(), c.tasks);
  }
}

TEST_F(TaskSpoolTest, SmtpCreateTaskEmptiesTheFilesWhenWritingFails) {
  // Folder() ends with the separator; without that last character the path names a plain file,
  // which stands in the way of the folder.
  testing::WriteFile(scratch_.Folder("blocked").substr(0, scratch_.Folder("blocked").size() - 1), "");
  TaskSpool spool(scratch_.Folder("blocked"), testing::CountingTaskNumbers());
  std::vector<std::string> files = {"P1"};
  EXPECT_THROW(CreateSmtpTask({"s", {"r@fax"}}, files, spool, log_), platform::SystemError);
  EXPECT_TRUE(files.empty());
}

TEST_F(TaskSpoolTest, ARefusedValueLeavesNoTaskAndEmptiesTheFiles) {
  TaskSpool spool(scratch_.spool(), testing::CountingTaskNumbers());
  std::vector<std::string> files = {"P1"};
  EXPECT_THROW(CreateSmtpTask({"s", {"1@fax", "555/t:666@fax"}}, files, spool, log_), platform::SystemError);
  EXPECT_TRUE(files.empty());
  // Names() would list a leftover .tmp too, so the refusal leaves neither a task for the good
  // first recipient nor a placeholder.
  EXPECT_EQ(ScratchFolder::Names(scratch_.spool()), std::vector<std::string>{});
  EXPECT_EQ(log_.lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace pm::pipeline
