#include "mailpull/fetch_log.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace pm::mailpull {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards. dir() ends with the
// separator, like every directory value of the programs.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("mailpull_log_test_" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string dir() const { return platform::WithTrailingSeparator(path_.string()); }

 private:
  fs::path path_;
};

std::string LogName(const TempDir& temp) { return FetchLogFileName(temp.dir(), true); }

TEST(FetchLogFileNameTest, BuiltOnTheDataFolder) {
  const std::string sep(1, platform::kPathSeparator);
  EXPECT_EQ(FetchLogFileName("D" + sep, true), "D" + sep + "Logs" + sep + "mailpull.log");
  EXPECT_EQ(FetchLogFileName("D" + sep, false), "");
  EXPECT_EQ(FetchLogFileName("D" + sep, true, "POP3.office2"), "D" + sep + "Logs" + sep + "mailpull.POP3.office2.log");
  EXPECT_EQ(MailboxFileName("D" + sep, "POP3", ".uidl"), "D" + sep + "Logs" + sep + "mailpull.uidl");
  EXPECT_EQ(MailboxFileName("D" + sep, "pop3", ".log"), "D" + sep + "Logs" + sep + "mailpull.log");
}

TEST(FetchLogTest, RotatesOnlyAboveTheLimit) {
  struct Row {
    const char* name;
    int64_t size;  // -1: no log yet
    int32_t max_log_size;
    bool rotated;
  };
  const Row rows[] = {
      {"exactly the limit stays", 100, 100, false},
      {"one byte more is rotated", 101, 100, true},
      {"limit 0 rotates any non-empty log", 1, 0, true},
      {"limit 0 keeps an empty log", 0, 0, false},
      {"no log yet", -1, 100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp;
    const std::string name = LogName(temp);
    platform::CreateDirectories(platform::DirectoryOf(name));
    const std::string old_content(row.size > 0 ? static_cast<std::size_t>(row.size) : 0, 'x');
    if (row.size >= 0) platform::WriteWholeFile(name, old_content);

    FetchLog log(name);
    log.StartLog(row.max_log_size);
    EXPECT_TRUE(log.LogReady());
    EXPECT_EQ(platform::FileExists(name + ".old"), row.rotated);
    if (row.rotated) {
      EXPECT_EQ(platform::ReadWholeFile(name + ".old"), old_content);
      EXPECT_FALSE(platform::FileExists(name));
    } else if (row.size >= 0) {
      EXPECT_EQ(platform::ReadWholeFile(name), old_content);
    }
  }
}

TEST(FetchLogTest, RotationOverWhatStandsAtTheOldCopy) {
  struct Row {
    const char* name;
    bool folder_there;  // else an older rotated copy
    bool copied;
  };
  const Row rows[] = {
      {"an older copy is replaced", false, true},
      {"the copy fails: the log is deleted all the same", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp;
    const std::string name = LogName(temp);
    const std::string old_copy = name + ".old";
    platform::CreateDirectories(platform::DirectoryOf(name));
    if (row.folder_there) {
      platform::CreateDirectories(old_copy);
      platform::WriteWholeFile(old_copy + platform::kPathSeparator + "keep", "x");
    } else {
      platform::WriteWholeFile(old_copy, "older");
    }
    platform::WriteWholeFile(name, "newer content");
    FetchLog log(name);
    log.StartLog(4);
    // Gone either way; a copy that failed leaves the new log its line.
    EXPECT_EQ(platform::FileExists(name), !row.copied);
    if (row.copied) {
      EXPECT_EQ(platform::ReadWholeFile(old_copy), "newer content");
    }
    log.WriteLogLine("new run");
    // The new log says that the old lines are gone.
    const std::string told = row.copied ? "" : "Error: the cut log could not be kept as " + old_copy + ": ";
    const std::string content = platform::ReadWholeFile(name);
    EXPECT_EQ(content.substr(0, told.size()), told);
    EXPECT_EQ(content.substr(content.size() - 9), "new run\r\n");
    if (!row.copied) {
      EXPECT_GT(content.size(), told.size() + 11);  // the reason
    }
  }
}

TEST(FetchLogTest, CreatesFolderAndFileAndAppends) {
  TempDir temp;
  const std::string name = LogName(temp);
  FetchLog log(name);
  log.StartLog(1048576);
  EXPECT_TRUE(platform::DirectoryExists(platform::DirectoryOf(name)));
  EXPECT_FALSE(platform::FileExists(name));
  log.WriteLogLine("# Port: 110");
  log.WriteLogText("+OK ");
  log.WriteLogText("ready\r\n");
  log.WriteLogLine("< quit");
  EXPECT_EQ(platform::ReadWholeFile(name), "# Port: 110\r\n+OK ready\r\n< quit\r\n");
}

TEST(FetchLogTest, WritesNothingBeforeStartOrWhenOff) {
  TempDir temp;
  const std::string name = LogName(temp);
  FetchLog before_start(name);
  before_start.WriteLogLine("lost");
  EXPECT_FALSE(platform::DirectoryExists(platform::DirectoryOf(name)));

  FetchLog off(FetchLogFileName(temp.dir(), false));
  off.StartLog(0);
  off.WriteLogLine("lost");
  EXPECT_FALSE(off.LogReady());
  EXPECT_TRUE(fs::is_empty(fs::path(temp.dir())));
}

TEST(FetchLogTest, UnwritableLogIsSilentlyLost) {
  TempDir temp;
  const std::string name = LogName(temp);
  // A folder where the file should be: every write fails.
  platform::CreateDirectories(name);
  FetchLog log(name);
  log.StartLog(0);
  log.WriteLogLine("lost");
  log.WriteLogText("lost");
  EXPECT_TRUE(platform::DirectoryExists(name));
}

}  // namespace
}  // namespace pm::mailpull

namespace pm::mailpull {
namespace {

struct RecordingSystemLog : platform::SystemLog {
  explicit RecordingSystemLog(std::vector<std::string>& lines) : lines_(lines) {}
  void Write(platform::SystemLogLevel level, std::string_view text) noexcept override {
    lines_.push_back((level == platform::SystemLogLevel::kError ? "E " : "I ") + std::string(text));
  }
  std::vector<std::string>& lines_;
};

// [POP3] SystemLog=1 copies the run's failures, also with the log file off.
TEST(FetchLogTest, FailuresGoToTheSystemLog) {
  std::vector<std::string> lines;
  FetchLog log("");
  log.CopyFailuresTo(std::make_unique<RecordingSystemLog>(lines));
  log.StartLog(1000);
  for (const char* text : {"---------------- Begin Session ----------------", "Load pmusers.dll... Failed",
                           "ErrorCode = 126", "Load pmf32.dll... Ok", "Error: connection refused", "+OK ready"})
    log.WriteLogLine(text);
  const std::vector<std::string> expected = {"E Load pmusers.dll... Failed", "E ErrorCode = 126",
                                             "E Error: connection refused"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace pm::mailpull
