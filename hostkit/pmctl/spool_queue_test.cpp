/*
 * Checks the queue listing from the text of a task up to the printed report. The parser and the
 * age format are run on tables of rows in memory, while the listing functions work on real files
 * in a temporary folder.
 */
#include "hostkit/pmctl/spool_queue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::pmctl {
namespace {

using platform::testing::TempDir;

// The lines both programs write: pmsmtp's first recipient with every file,
// then one line per further recipient with a bare /f:, and mailpull's
// merged line that ends with a blank.
TEST(SpoolQueueTest, TaskLinesGiveSenderNumbersAndFiles) {
  // One task text with what the parser should find in it. The first row covers a quoted path with
  // a blank, a sender named twice and a bare /f: that must add no file; the last one shows that
  // text without switches gives an empty task, not an error.
  struct Row {
    const char* name;
    const char* text;
    const char* sender;
    std::vector<std::string> numbers;
    std::vector<std::string> files;
  } rows[] = {
      {"pmsmtp, two recipients",
       "/del /s /t:5551234 /email:a@example.com /f:\"/d/temp/doc 1.pdf\" /f:\"/d/temp/b.tif\"\r\n"
       "/s /t:5559876 /email:a@example.com /f:\r\n",
       "a@example.com", {"5551234", "5559876"}, {"/d/temp/doc 1.pdf", "/d/temp/b.tif"}},
      {"mailpull, merged", "/del /pop3 /s /t:+74951234567 /email:b@example.com /f:\"C:\\data\\temp\\x.pdf\" \r\n",
       "b@example.com", {"+74951234567"}, {"C:\\data\\temp\\x.pdf"}},
      {"not a task", "hello\r\n", "", {}, {}},
  };
  for (const Row& row : rows) {
    // Puts the row's name into a failure message, as all rows share the same checks.
    SCOPED_TRACE(row.name);
    const QueuedTask task = ParseTaskText(row.text);
    EXPECT_EQ(task.sender, row.sender);
    EXPECT_EQ(task.numbers, row.numbers);
    std::vector<std::string> files;
    for (const QueuedFile& file : task.files) files.push_back(file.path);
    EXPECT_EQ(files, row.files);
  }
}

// A real spool: sizes of the files that are there, "missing" for one that
// is not, other files passed over, the oldest task first; and the outbox.
TEST(SpoolQueueTest, ListsSpoolAndOutboxOldestFirst) {
  TempDir temp;
  // The separator at the end is required: ListSpool appends the file names to this string as it
  // is.
  const std::string spool = temp.dir() + "spool" + platform::kPathSeparator;
  const std::string outbox = temp.dir() + "outbox" + platform::kPathSeparator;
  platform::CreateDirectories(spool);
  platform::CreateDirectories(outbox);
  const std::string doc = temp.dir() + "doc.pdf";
  platform::WriteWholeFile(doc, std::string(1234, 'x'));
  platform::WriteWholeFile(spool + "tsk0002.tsk", "/del /s /t:222 /email:new@example.com /f:\"" + doc + "\"\r\n");
  platform::WriteWholeFile(spool + "tsk0001.tsk",
                           "/del /s /t:111 /email:old@example.com /f:\"" + temp.dir() + "gone.pdf\"\r\n");
  // Holds a valid task line, so only its extension can keep it out of the list.
  platform::WriteWholeFile(spool + "tsk0003.tmp", "/del /s /t:333\r\n");
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  // The write time is set back by two hours, which puts this task first and makes its printed age
  // "2h".
  std::filesystem::last_write_time(std::filesystem::path(spool + "tsk0001.tsk"), hour_ago);
  // The second "To:" stands after the empty line and must not replace the one in the header.
  platform::WriteWholeFile(outbox + "error-1.eml", "From: x\r\nTo: sender@example.com\r\nSubject: y\r\n\r\nTo: body\r\n");

  const std::vector<QueuedTask> tasks = ListSpool(spool);
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "tsk0001.tsk");
  EXPECT_EQ(tasks[0].files.at(0).size, -1);
  EXPECT_EQ(tasks[1].files.at(0).size, 1234);
  const std::vector<OutboxMail> mails = ListOutbox(outbox);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "sender@example.com");

  const std::string printed = FormatQueue(spool, tasks, outbox, mails);
  EXPECT_NE(printed.find("spool " + spool + ": 2 task(s)\n  tsk0001.tsk  age 2h  from old@example.com  to 111\n    " +
                         temp.dir() + "gone.pdf  missing\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("    " + doc + "  1234 bytes\n"), std::string::npos) << printed;
  // The text ends before the age because that depends on how long the test has been running.
  EXPECT_NE(printed.find("outbox " + outbox + ": 1 e-mail(s)\n  error-1.eml  age "), std::string::npos) << printed;
  EXPECT_NE(printed.find("  to sender@example.com  "), std::string::npos) << printed;
}

TEST(SpoolQueueTest, EmptyOrMissingFoldersListNothing) {
  TempDir temp;
  // This folder is never created: listing it has to give no entries instead of throwing, and both
  // headings are still printed with a count of 0.
  const std::string missing = temp.dir() + "none" + platform::kPathSeparator;
  EXPECT_EQ(FormatQueue(missing, ListSpool(missing), missing, ListOutbox(missing)),
            "spool " + missing + ": 0 task(s)\noutbox " + missing + ": 0 e-mail(s)\n");
}

TEST(SpoolQueueTest, Ages) {
  struct Row {
    long long seconds;
    // The values lie on both sides of each change of unit: 59 and 60 seconds, 3599 and 3600, and
    // 86399 just below a day.
    const char* text;
  } rows[] = {{0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400 * 3, "3d"}};
  for (const Row& row : rows) EXPECT_EQ(FormatAge(std::chrono::seconds(row.seconds)), row.text);
}

}  // namespace
}  // namespace pm::pmctl
