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

TEST(ReadFetchSettingsTest, EveryKeyWithItsDefault) {
  struct Row {
    const char* name;
    const char* ini;  // "": no settings file at all
    FetchSettings expected;
  };
  const Row rows[] = {
      {"missing file gives every default", "",
       {.Address = "",
        .UserName = "",
        .Password = "",
        .Port = 110,
        .AllowedExt = "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx",
        .MegreFile = true,
        .DeleteAfterPutInSched = false,
        .DeleteAll = false,
        .AttachmentOnly = true,
        .QuietIgnoring = false,
        .Logging = true,
        .MaxLogSize = 1048576,
        .FullLogging = false,
        .Timeout = 60000,
        .Security = Pop3Security::None,
        .CAFile = "",
        .VerifyCertificate = true,
        .RememberMessages = true,
        .ErrorMail = true,
        .Auth = "auto",
        .TokenCommand = "",
        .TokenFile = "",
        .SystemLog = false}},
      {"both sections read",
       "[POP3]\r\nAddress=pop.example.com\r\nUserName=fax\r\nPassword=pm1:abc\r\nPort=995\r\n"
       "DeleteAfterPutInSched=1\r\nDeleteAll=7\r\nMaxLogSize=2048\r\nTimeout=1500\r\n"
       "Security=STLS\r\nCAFile=C:\\ca.pem\r\nVerifyCertificate=0\r\nTlsMinVersion=1.3\r\n"
       "RememberMessages=0\r\nErrorMail=0\r\nAuth=xoauth2\r\nTokenCommand=C:\\token.exe\r\n"
       "TokenFile=C:\\token.txt\r\nSystemLog=1\r\nTrustedAuthServId=mx.example.net\r\n"
       "[SMTPServer]\r\nAllowedExt=PDF,Tif\r\nMegreFile=0\r\nAttachmentOnly=0\r\nQuietIgnoring=1\r\n"
       "Logging=0\r\nFullLogging=1\r\nAllowedNumbers=0*\r\nDeniedNumbers=1900*,00*\r\n"
       "MaxFaxesPerSenderPerHour=20\r\nTrustedAuthServId=not.for.mailpull\r\n",
       {.Address = "pop.example.com",
        .UserName = "fax",
        .Password = "pm1:abc",
        .Port = 995,
        .AllowedExt = "pdf,tif",
        .MegreFile = false,
        .DeleteAfterPutInSched = true,
        .DeleteAll = true,
        .AttachmentOnly = false,
        .QuietIgnoring = true,
        .Logging = false,
        .MaxLogSize = 2048,
        .FullLogging = true,
        .Timeout = 1500,
        .Security = Pop3Security::Stls,
        .CAFile = "C:\\ca.pem",
        .VerifyCertificate = false,
        .TlsMinVersion = "1.3",
        .RememberMessages = false,
        .ErrorMail = false,
        .Auth = "xoauth2",
        .TokenCommand = "C:\\token.exe",
        .TokenFile = "C:\\token.txt",
        .SystemLog = true,
        .TrustedAuthServId = "mx.example.net",
        .AllowedNumbers = "0*",
        .DeniedNumbers = "1900*,00*",
        .MaxFaxesPerSenderPerHour = 20}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IniFile ini(row.ini);
    const FetchSettings s = ReadFetchSettings(ini.profile());
    const FetchSettings& e = row.expected;
    EXPECT_EQ(s.Address, e.Address);
    EXPECT_EQ(s.UserName, e.UserName);
    EXPECT_EQ(s.Password, e.Password);
    EXPECT_EQ(s.Port, e.Port);
    EXPECT_EQ(s.AllowedExt, e.AllowedExt);
    EXPECT_EQ(s.MegreFile, e.MegreFile);
    EXPECT_EQ(s.DeleteAfterPutInSched, e.DeleteAfterPutInSched);
    EXPECT_EQ(s.DeleteAll, e.DeleteAll);
    EXPECT_EQ(s.AttachmentOnly, e.AttachmentOnly);
    EXPECT_EQ(s.QuietIgnoring, e.QuietIgnoring);
    EXPECT_EQ(s.Logging, e.Logging);
    EXPECT_EQ(s.MaxLogSize, e.MaxLogSize);
    EXPECT_EQ(s.FullLogging, e.FullLogging);
    EXPECT_EQ(s.Timeout, e.Timeout);
    EXPECT_EQ(s.RememberMessages, e.RememberMessages);
    EXPECT_EQ(s.ErrorMail, e.ErrorMail);
    EXPECT_EQ(s.Security, e.Security);
    EXPECT_EQ(s.CAFile, e.CAFile);
    EXPECT_EQ(s.VerifyCertificate, e.VerifyCertificate);
    EXPECT_EQ(s.TlsMinVersion, e.TlsMinVersion);
    EXPECT_EQ(s.Auth, e.Auth);
    EXPECT_EQ(s.TokenCommand, e.TokenCommand);
    EXPECT_EQ(s.TokenFile, e.TokenFile);
    EXPECT_EQ(s.SystemLog, e.SystemLog);
    EXPECT_EQ(s.TrustedAuthServId, e.TrustedAuthServId);
    EXPECT_EQ(s.AllowedNumbers, e.AllowedNumbers);
    EXPECT_EQ(s.DeniedNumbers, e.DeniedNumbers);
    EXPECT_EQ(s.MaxFaxesPerSenderPerHour, e.MaxFaxesPerSenderPerHour);
  }
}

TEST(ReadFetchSettingsTest, SecurityAndItsDefaultPort) {
  struct Row {
    const char* ini;
    Pop3Security security;
    int32_t port;
  };
  const Row rows[] = {
      {"Security=none\r\n", Pop3Security::None, 110},
      {"Security=\r\n", Pop3Security::None, 110},
      {"Security=stls\r\n", Pop3Security::Stls, 110},
      {"Security=tls\r\n", Pop3Security::Tls, 995},
      {"Security=Tls\r\nPort=1995\r\n", Pop3Security::Tls, 1995},
      {"Security=tls\r\nPort=\r\n", Pop3Security::Tls, 995},
      {"Security=ssl\r\n", Pop3Security::Unknown, 110},
      {"Security=starttls\r\n", Pop3Security::Unknown, 110},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ini);
    IniFile ini(std::string("[POP3]\r\n") + row.ini);
    const FetchSettings s = ReadFetchSettings(ini.profile());
    EXPECT_EQ(s.Security, row.security);
    EXPECT_EQ(s.Port, row.port);
  }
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

TEST(ReadFetchSettingsTest, AnotherSectionHasTheKeysOfPop3WithTheirOwnDefaults) {
  IniFile ini(
      "[POP3]\r\nAddress=pop.a\r\nUserName=a\r\nDeleteAll=1\r\nTimeout=5000\r\n"
      "[POP3.office2]\r\nAddress=pop.b\r\nUserName=b\r\nPort=995\r\n"
      "[SMTPServer]\r\nAllowedExt=PDF\r\n");
  const FetchSettings s = ReadFetchSettings(ini.profile(), "POP3.office2");
  EXPECT_EQ(s.Address, "pop.b");
  EXPECT_EQ(s.UserName, "b");
  EXPECT_EQ(s.Port, 995);
  EXPECT_FALSE(s.DeleteAll) << "taken over from [POP3]";
  EXPECT_EQ(s.Timeout, kDefaultWaitTimeoutMs);
  EXPECT_EQ(s.AllowedExt, "pdf") << "the attachment rules stay those of [SMTPServer]";
  EXPECT_EQ(ReadFetchSettings(ini.profile()).Address, "pop.a");
}

TEST(MailboxSectionExistsTest, NeedsTheAddressKey) {
  IniFile ini("[POP3.b]\r\nAddress=\r\n[POP3.c]\r\nPort=110\r\n[POP3.d]\r\nAddress=b\r\n");
  EXPECT_TRUE(MailboxSectionExists(ini.profile(), "POP3.b")) << "an empty Address is still a key";
  EXPECT_FALSE(MailboxSectionExists(ini.profile(), "POP3.c"));
  EXPECT_TRUE(MailboxSectionExists(ini.profile(), "pop3.D"));
  EXPECT_FALSE(MailboxSectionExists(ini.profile(), "POP3.x"));
}

TEST(ReadFetchSettingsTest, MaxRunTimeInSecondsBelowOneGivesTheDefault) {
  struct Row {
    const char* text;
    int32_t seconds;
  };
  const Row rows[] = {{nullptr, 3600}, {"0", 3600}, {"-1", 3600}, {"90", 90}, {"0x10", 16}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "missing");
    IniFile ini(row.text ? std::string("[POP3]\r\nMaxRunTime=") + row.text + "\r\n" : std::string("[POP3]\r\n"));
    EXPECT_EQ(ReadFetchSettings(ini.profile()).MaxRunTime, row.seconds);
  }
}

}  // namespace
}  // namespace pm::mailpull
