#include "smtpserver/server_logs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "smtpserver/fake_environment.h"
#include "smtpserver/test_folder.h"

namespace pm::smtpserver {
namespace {

class ServerLogsTest : public ::testing::Test {
 protected:
  ServerLogsTest() {
    settings_.Logging = true;
    settings_.ReadableLogging = true;
    settings_.ServerLogFileSize = 1 << 20;
    settings_.ServerLog2FileSize = 1 << 20;
    std::filesystem::create_directory(folder_.path("logs"));
    logs_.Bind(folder_.path("logs") + std::string(1, platform::kPathSeparator));
  }
  std::string Readable() const { return folder_.Exists("logs/pmserver.txt") ? folder_.Read("logs/pmserver.txt") : ""; }
  std::string Full() const { return folder_.Exists("logs/pmsmtpserver.log") ? folder_.Read("logs/pmsmtpserver.log") : ""; }

  testing::TestFolder folder_;
  testing::FakeEnvironment env_;
  ServerSettings settings_;
  LanguageStrings texts_{folder_.dir()};
  ServerLogs logs_{env_, settings_, texts_};
};

// The readable log's lines of an event reach the file together once the
// event is handled, as the full log's do; outside an event, at once.
TEST_F(ServerLogsTest, ReadableLinesOfAnEventAreAppendedTogetherAtItsEnd) {
  {
    ServerLogs::EventScope event(logs_);
    logs_.WriteReadableLog("first");
    logs_.WriteLog("full");
    logs_.WriteReadableLog("second");
    EXPECT_EQ(Readable(), "");
    EXPECT_EQ(Full(), "");
  }
  const std::string readable = Readable();
  EXPECT_NE(readable.find("first\r\n"), std::string::npos) << readable;
  EXPECT_NE(readable.find("second\r\n"), std::string::npos) << readable;
  EXPECT_LT(readable.find("first"), readable.find("second"));
  EXPECT_NE(Full().find("full\r\n"), std::string::npos);

  logs_.WriteReadableLog("alone");
  EXPECT_NE(Readable().find("alone\r\n"), std::string::npos);
}

// An append that fails loses that batch's lines, and the full log says so
// once for the batch; the next batch is tried again.
TEST_F(ServerLogsTest, AFailedReadableAppendIsToldOnceInTheFullLog) {
  std::filesystem::create_directory(folder_.path("logs/pmserver.txt"));  // a folder where the file should be
  {
    ServerLogs::EventScope event(logs_);
    logs_.WriteReadableLog("one");
    logs_.WriteReadableLog("two");
  }
  const std::string full = Full();
  const std::string told = "Error: Can't write to pmserver.txt\r\n";
  ASSERT_NE(full.find(told), std::string::npos) << full;
  EXPECT_EQ(full.find(told, full.find(told) + 1), std::string::npos) << full;
  std::filesystem::remove(folder_.path("logs/pmserver.txt"));
  logs_.WriteReadableLog("three");
  EXPECT_NE(Readable().find("three\r\n"), std::string::npos);
  EXPECT_EQ(Readable().find("one"), std::string::npos);
}

}  // namespace
}  // namespace pm::smtpserver
