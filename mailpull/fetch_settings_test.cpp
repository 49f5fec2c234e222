#include "mailpull/fetch_settings.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace pm::mailpull {
namespace {

namespace fs = std::filesystem;

class IniFile {
 public:
  explicit IniFile(const std::string& text) {
    std::random_device random;
    path_ = (fs::temp_directory_path() / ("mailpull_settings_" + std::to_string(random()) + ".ini")).string();
    if (!text.empty()) platform::WriteWholeFile(path_, text);
  }
  ~IniFile() { platform::RemoveFile(path_); }
  platform::ProfileFile profile() const { return platform::ProfileFile(path_); }

 private:
  std::string path_;
};

TEST(ReadFetchSettingsTest, MissingFileGivesEveryDefault) {
  IniFile ini("");
  const FetchSettings s = ReadFetchSettings(ini.profile());
  EXPECT_EQ(s.Address, "");
  EXPECT_EQ(s.UserName, "");
  EXPECT_EQ(s.Password, "");
  EXPECT_EQ(s.Port, 110);
  EXPECT_EQ(s.AllowedExt, "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx");
  EXPECT_TRUE(s.MegreFile);
  EXPECT_FALSE(s.DeleteAfterPutInSched);
  EXPECT_FALSE(s.DeleteAll);
  EXPECT_TRUE(s.AttachmentOnly);
  EXPECT_FALSE(s.QuietIgnoring);
  EXPECT_TRUE(s.Logging);
  EXPECT_EQ(s.MaxLogSize, 1048576);
  EXPECT_FALSE(s.FullLogging);
  EXPECT_EQ(s.Timeout, 60000);
}

TEST(ReadFetchSettingsTest, ReadsTheTwoSections) {
  IniFile ini(
      "[POP3]\r\nAddress=pop.example.com\r\nUserName=fax\r\nPassword=pm1:abc\r\nPort=995\r\n"
      "DeleteAfterPutInSched=1\r\nDeleteAll=7\r\nMaxLogSize=2048\r\nTimeout=1500\r\n"
      "[SMTPServer]\r\nAllowedExt=PDF,Tif\r\nMegreFile=0\r\nAttachmentOnly=0\r\nQuietIgnoring=1\r\n"
      "Logging=0\r\nFullLogging=1\r\n");
  const FetchSettings s = ReadFetchSettings(ini.profile());
  EXPECT_EQ(s.Address, "pop.example.com");
  EXPECT_EQ(s.UserName, "fax");
  EXPECT_EQ(s.Password, "pm1:abc");
  EXPECT_EQ(s.Port, 995);
  EXPECT_EQ(s.AllowedExt, "pdf,tif");
  EXPECT_FALSE(s.MegreFile);
  EXPECT_TRUE(s.DeleteAfterPutInSched);
  EXPECT_TRUE(s.DeleteAll);
  EXPECT_FALSE(s.AttachmentOnly);
  EXPECT_TRUE(s.QuietIgnoring);
  EXPECT_FALSE(s.Logging);
  EXPECT_EQ(s.MaxLogSize, 2048);
  EXPECT_TRUE(s.FullLogging);
  EXPECT_EQ(s.Timeout, 1500);
}

TEST(ReadFetchSettingsTest, IntegerForms) {
  struct Row {
    const char* text;
    int32_t port;
  };
  const Row rows[] = {
      {"0x19", 25},
      {"$1F90", 8080},
      {"0x1F90", 8080},
      {"pop3", 110},
      {"", 110},
      {"25", 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    IniFile ini(std::string("[POP3]\r\nPort=") + row.text + "\r\n");
    EXPECT_EQ(ReadFetchSettings(ini.profile()).Port, row.port);
  }
}

TEST(ReadFetchSettingsTest, TimeoutBelowOneGivesTheDefault) {
  struct Row {
    const char* text;
    int32_t timeout;
  };
  const Row rows[] = {{"0", 60000}, {"-5", 60000}, {"1", 1}, {"abc", 60000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    IniFile ini(std::string("[POP3]\r\nTimeout=") + row.text + "\r\n");
    EXPECT_EQ(ReadFetchSettings(ini.profile()).Timeout, row.timeout);
  }
}

}  // namespace
}  // namespace pm::mailpull
