#include "smtpserver/log_files.h"

#include <gtest/gtest.h>

#include "smtpserver/test_folder.h"

namespace pm::smtpserver {
namespace {

using testing::TestFolder;

TEST(LogFormatTest, LinesAndMessages) {
  struct Row {
    const char* name;
    std::string actual;
    std::string expected;
  } rows[] = {
      {"full line without connection", FullLogLine("02.01.2026 03:04:05.006", std::nullopt, "Server Run"),
       "02.01.2026 03:04:05.006 Server Run\r\n"},
      {"full line with connection", FullLogLine("02.01.2026 03:04:05.006", 1234, "Client disconnect"),
       "02.01.2026 03:04:05.006 1234 Client disconnect\r\n"},
      {"empty text is an empty line", FullLogLine("02.01.2026 03:04:05.006", std::nullopt, ""), "\r\n"},
      {"empty text with connection", FullLogLine("02.01.2026 03:04:05.006", 7, ""), "\r\n"},
      {"a client's bare line ends stay on the line", FullLogLine("d", 7, "> a\rb\nc\r\n01.01.2026 x\n"),
       "d 7 > a<CR>b<LF>c<CR><LF>01.01.2026 x<LF>\r\n"},
      {"full-log message ends with NUL", FullLogMessage("02.01.2026 03:04:05", "Server Run"),
       std::string("02.01.2026 03:04:05 Server Run\0", 31)},
      {"full-log message of empty text", FullLogMessage("d t", ""), std::string("d t \0", 5)},
      {"readable-log message", ReadableLogMessage("03:04:05", "hello"), "03:04:05 hello\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(LogFilesTest, AppendsToBothFilesInTheirFolder) {
  TestFolder folder;
  LogFiles files;
  files.Bind(folder.dir());
  EXPECT_EQ(files.full_log_path(), folder.path("pmsmtpserver.log"));
  EXPECT_EQ(files.readable_log_path(), folder.path("pmserver.txt"));
  files.AppendFullLog("first\r\n");
  files.AppendFullLog("second\r\n");
  files.AppendReadableLog("02.01.2026 03:04:05", "hello");
  EXPECT_EQ(folder.Read("pmsmtpserver.log"), "first\r\nsecond\r\n");
  EXPECT_EQ(folder.Read("pmserver.txt"), "02.01.2026 03:04:05 hello\r\n");
}

TEST(LogFilesTest, UnwritableFolderLosesFullLineAndReportsReadableLine) {
  TestFolder folder;
  LogFiles files;
  files.Bind(folder.path("missing") + "/");
  files.AppendFullLog("lost\r\n");
  EXPECT_ANY_THROW(files.AppendReadableLog("d t", "hello"));
}

TEST(CutLogTest, CutsOnlyAFileOverItsLimit) {
  struct Row {
    const char* name;
    size_t size;
    int32_t limit;
    bool cut;
  } rows[] = {
      {"size equals the limit", 100, 100, false},
      {"one byte over", 101, 100, true},
      {"limit 0 and a non-empty file", 1, 0, true},
      {"limit 0 and an empty file", 0, 0, false},
      {"negative limit", 0, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestFolder folder;
    const std::string content(row.size, 'x');
    folder.Write("pmsmtpserver.log", content);
    EXPECT_EQ(CutLogIfOver(folder.path("pmsmtpserver.log"), row.limit), row.cut);
    EXPECT_EQ(folder.Exists("pmsmtpserver.log"), !row.cut);
    EXPECT_EQ(folder.Exists("pmsmtpserver.log.old"), row.cut);
    if (row.cut) {
      EXPECT_EQ(folder.Read("pmsmtpserver.log.old"), content);
    }
  }
}

TEST(CutLogTest, SecondCutReplacesTheOldCopy) {
  TestFolder folder;
  folder.Write("pmserver.txt", "first content");
  ASSERT_TRUE(CutLogIfOver(folder.path("pmserver.txt"), 3));
  folder.Write("pmserver.txt", "second");
  ASSERT_TRUE(CutLogIfOver(folder.path("pmserver.txt"), 3));
  EXPECT_EQ(folder.Read("pmserver.txt.old"), "second");
}

TEST(CutLogTest, MissingFileIsNotCut) {
  TestFolder folder;
  EXPECT_FALSE(CutLogIfOver(folder.path("pmsmtpserver.log"), 0));
  EXPECT_FALSE(folder.Exists("pmsmtpserver.log.old"));
}

}  // namespace
}  // namespace pm::smtpserver
