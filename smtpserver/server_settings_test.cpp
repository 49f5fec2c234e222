#include "smtpserver/server_settings.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "smtpserver/test_folder.h"

namespace pm::smtpserver {
namespace {

using testing::TestFolder;

ServerSettings ReadFrom(const TestFolder& folder, const std::string& ini) {
  folder.Write("pelmora.ini", ini);
  ServerSettings settings;
  ReadStartSettings(platform::ProfileFile(folder.path("pelmora.ini")), settings);
  return settings;
}

TEST(ServerSettingsTest, DefaultsOfAFileWithoutKeys) {
  TestFolder folder;
  ServerSettings s = ReadFrom(folder, "");
  EXPECT_TRUE(s.Logging);
  EXPECT_FALSE(s.ReadableLogging);
  EXPECT_EQ(s.Port, 25);
  EXPECT_EQ(s.Language, "Russian");
  EXPECT_EQ(s.LogPort1, 0);
  EXPECT_EQ(s.LogPort2, 5558);
  EXPECT_EQ(s.ServerLogFileSize, 2097152);
  EXPECT_EQ(s.ServerLog2FileSize, 2097152);
  EXPECT_FALSE(s.NTServiceMode);
  EXPECT_EQ(s.ProductVersion, "1.0");
  EXPECT_EQ(s.AllowedExt, "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx");
  EXPECT_FALSE(s.FullLogging);
  EXPECT_TRUE(s.MegreFile);
  EXPECT_EQ(s.FaxDomain, "");
  EXPECT_TRUE(s.AttachmentOnly);
  EXPECT_FALSE(s.QuietIgnoring);
  EXPECT_EQ(s.LogBindAddress, "127.0.0.1");
}

TEST(ServerSettingsTest, ValuesOfTheFile) {
  TestFolder folder;
  struct Row {
    const char* name;
    const char* ini;
    std::function<void(const ServerSettings&)> check;
  } rows[] = {
      {"decimal port", "[SMTPServer]\nPort=2525\n", [](auto& s) { EXPECT_EQ(s.Port, 2525); }},
      {"hexadecimal port with 0x", "[SMTPServer]\nPort=0x9C4\n", [](auto& s) { EXPECT_EQ(s.Port, 2500); }},
      {"hexadecimal port with $", "[SMTPServer]\nLogPort1=$15B3\n", [](auto& s) { EXPECT_EQ(s.LogPort1, 5555); }},
      {"unparsable number gives the default", "[SMTPServer]\nLogPort2=55x\n",
       [](auto& s) { EXPECT_EQ(s.LogPort2, 5558); }},
      {"negative port kept as read", "[SMTPServer]\nLogPort2=-1\n", [](auto& s) { EXPECT_EQ(s.LogPort2, -1); }},
      {"any non-zero flag is true", "[SMTPServer]\nReadableLogging=7\nMegreFile=0\n",
       [](auto& s) {
         EXPECT_TRUE(s.ReadableLogging);
         EXPECT_FALSE(s.MegreFile);
       }},
      {"hexadecimal flag", "[SMTPServer]\nFullLogging=0x1\n", [](auto& s) { EXPECT_TRUE(s.FullLogging); }},
      {"AllowedExt in capitals", "[SMTPServer]\nAllowedExt=PDF,TIF\n",
       [](auto& s) { EXPECT_EQ(s.AllowedExt, "pdf,tif"); }},
      {"readable log size in section Server", "[Server]\nServerLog2FileSize=1000\n",
       [](auto& s) { EXPECT_EQ(s.ServerLog2FileSize, 1000); }},
      {"readable log size under SMTPServer is not seen", "[SMTPServer]\nServerLog2FileSize=1000\n",
       [](auto& s) { EXPECT_EQ(s.ServerLog2FileSize, 2097152); }},
      {"service mode 3", "[NorloDrv]\nNTService=3\n", [](auto& s) { EXPECT_TRUE(s.NTServiceMode); }},
      {"service mode 2", "[NorloDrv]\nNTService=2\n", [](auto& s) { EXPECT_FALSE(s.NTServiceMode); }},
      {"language and version", "[User]\nLanguage=English\n[History]\nProductVersion=7.2\n",
       [](auto& s) {
         EXPECT_EQ(s.Language, "English");
         EXPECT_EQ(s.ProductVersion, "7.2");
       }},
      {"section and key case do not matter", "[smtpserver]\nfaxdomain=Fax.Example.com\n",
       [](auto& s) { EXPECT_EQ(s.FaxDomain, "Fax.Example.com"); }},
      {"log sockets on all addresses", "[SMTPServer]\nLogBindAddress=\n",
       [](auto& s) { EXPECT_EQ(s.LogBindAddress, ""); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(ReadFrom(folder, row.ini));
  }
}

TEST(ServerSettingsTest, StartLines) {
  TestFolder folder;
  ServerSettings s = ReadFrom(folder,
                              "[SMTPServer]\nPort=2525\nLogPort1=5557\nAllowedExt=PDF,TIF\n"
                              "FaxDomain=fax.example.com\nMegreFile=0\n");
  std::vector<std::string> expected = {
      "  Port = 2525",
      "  LogPort1 = 5557",
      "  LogPort2 = 5558",
      "  Version = 1.0",
      "  Language = Russian",
      "  LogSize = 2097152",
      "  ReadableLogSize = 2097152",
      "  AllowedFileExt = pdf,tif",
      "  FaxDomain = fax.example.com",
      "  MegreFile = false",
      "  AttachmentOnly = true",
      "  QuietIgnoring = false",
  };
  EXPECT_EQ(StartSettingLines(s), expected);
}

TEST(ServerSettingsTest, TlsKeysAndTheirStartLines) {
  TestFolder folder;
  ServerSettings s = ReadFrom(folder,
                              "[SMTPServer]\nTlsCertificate=tls/cert.pem\nTlsKey=tls/key.pem\n"
                              "TlsKeyPassword=pm2:secret\nRequireTls=1\nTlsMinVersion=1.3\n");
  EXPECT_EQ(s.TlsCertificate, "tls/cert.pem");
  EXPECT_EQ(s.TlsKey, "tls/key.pem");
  EXPECT_EQ(s.TlsKeyPassword, "pm2:secret");
  EXPECT_TRUE(s.RequireTls);
  EXPECT_EQ(s.TlsMinVersion, "1.3");
  const std::vector<std::string> lines = StartSettingLines(s);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"  TlsCertificate = tls/cert.pem", "  TlsKey = tls/key.pem",
                                      "  RequireTls = true", "  TlsMinVersion = 1.3"}));
  EXPECT_EQ(StartSettingLines(ReadFrom(folder, "")).size(), 12u);
}

TEST(ServerSettingsTest, PortsAndTollFraudKeysAndTheirStartLines) {
  TestFolder folder;
  ServerSettings s = ReadFrom(folder,
                              "[SMTPServer]\nSubmissionPort=587\nTlsPort=465\nTrustedAuthServId=mx.example.net\n"
                              "AllowedNumbers=0*\nDeniedNumbers=1900*,00*\nMaxFaxesPerSenderPerHour=20\n");
  EXPECT_EQ(s.SubmissionPort, 587);
  EXPECT_EQ(s.TlsPort, 465);
  EXPECT_EQ(s.TrustedAuthServId, "mx.example.net");
  EXPECT_EQ(s.AllowedNumbers, "0*");
  EXPECT_EQ(s.DeniedNumbers, "1900*,00*");
  EXPECT_EQ(s.MaxFaxesPerSenderPerHour, 20);
  const std::vector<std::string> lines = StartSettingLines(s);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 12, lines.end()),
            (std::vector<std::string>{"  SubmissionPort = 587", "  TlsPort = 465", "  TrustedAuthServId = mx.example.net",
                                      "  AllowedNumbers = 0*", "  DeniedNumbers = 1900*,00*",
                                      "  MaxFaxesPerSenderPerHour = 20"}));
  // A long number list is read whole, up to its bound.
  std::string many;
  for (int i = 0; i < 500; ++i) many += std::to_string(1000 + i) + "*,";
  EXPECT_EQ(ReadFrom(folder, "[SMTPServer]\nDeniedNumbers=" + many + "\n").DeniedNumbers, many);
}

TEST(ServerSettingsTest, FolderSettings) {
  TestFolder folder;
  const std::string sep(1, platform::kPathSeparator);
  folder.Write("pelmora.ini", "");
  EXPECT_EQ(GetSendPath(folder.dir()), folder.dir() + "Out" + sep);
  EXPECT_EQ(GetRecPath(folder.dir()), folder.dir() + "In" + sep);
  folder.Write("pelmora.ini", "[Send]\nSendPath=" + folder.dir() + "outgoing\n[Receive1]\nRecPath=\n");
  EXPECT_EQ(GetSendPath(folder.dir()), folder.dir() + "outgoing" + sep);
  EXPECT_EQ(GetRecPath(folder.dir()), "");
}

class RereadTest : public ::testing::Test {
 protected:
  RereadTest() {
    folder_.Write("pelmora.ini", "");
    ReadStartSettings(file(), settings_);
    settings_.SendPath = GetSendPath(folder_.dir());
    settings_.RecPath = GetRecPath(folder_.dir());
  }
  platform::ProfileFile file() const { return platform::ProfileFile(folder_.path("pelmora.ini")); }

  // Re-reads after writing `ini`; the log lines, with "<language>" where the
  // language-change hook ran.
  std::vector<std::string> Reread(const std::string& ini) {
    folder_.Write("pelmora.ini", ini);
    std::vector<std::string> lines;
    RereadSettings(
        file(), folder_.dir(), settings_, [&](const std::string& line) { lines.push_back(line); },
        [&] { lines.push_back("<language>"); });
    return lines;
  }

  TestFolder folder_;
  ServerSettings settings_;
};

TEST_F(RereadTest, QuietIgnoringDefaultsToTrueOnReread) {
  EXPECT_FALSE(settings_.QuietIgnoring);
  EXPECT_EQ(Reread(""), std::vector<std::string>{"QuietIgnoring = true"});
  EXPECT_TRUE(settings_.QuietIgnoring);
  EXPECT_EQ(Reread(""), std::vector<std::string>{});
}

TEST_F(RereadTest, ChangesAreStoredAndLoggedInOrder) {
  std::vector<std::string> lines =
      Reread("[SMTPServer]\nFaxDomain=fax.example.com\nServerLogFileSize=1000\nAllowedExt=PDF\n"
             "FullLogging=1\nMegreFile=0\nQuietIgnoring=0\nAttachmentOnly=0\n"
             "[Server]\nServerLog2FileSize=2000\n[User]\nLanguage=English\n"
             "[Send]\nSendPath=" + folder_.dir() + "s\n[Receive1]\nRecPath=" + folder_.dir() + "r\n");
  const std::string sep(1, platform::kPathSeparator);
  std::vector<std::string> expected = {
      "  FaxDomain = fax.example.com",
      " Language = English",
      "<language>",
      "  LogSize = 1000",
      "  ReadableLogSize = 2000",
      "  AllowedFileExt = pdf",
      "OutPath = " + folder_.dir() + "s" + sep,
      "InPath = " + folder_.dir() + "r" + sep,
      "FullFormat = true",
      "MegreFile = false",
      "AttachmentOnly = false",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(settings_.Language, "English");
  EXPECT_EQ(settings_.AllowedExt, "pdf");
  EXPECT_FALSE(settings_.AttachmentOnly);
}

TEST_F(RereadTest, ChangesOnlyInLetterCaseAreIgnored) {
  Reread("[SMTPServer]\nFaxDomain=fax.example.com\nQuietIgnoring=1\n");
  EXPECT_EQ(Reread("[SMTPServer]\nFaxDomain=FAX.Example.COM\nQuietIgnoring=1\nAllowedExt=TIF,PDF,WAV,TXT,"
                   "JPG,BMP,PNG,GIF,RTF,DOC,DOCX,XLS,XLSX\n[User]\nLanguage=RUSSIAN\n"),
            std::vector<std::string>{});
  EXPECT_EQ(settings_.FaxDomain, "fax.example.com");
  EXPECT_EQ(settings_.Language, "Russian");
}

TEST_F(RereadTest, PortsAndLogFlagsAreStoredWithoutALine) {
  Reread("[SMTPServer]\nQuietIgnoring=1\n");
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\nPort=2626\nLogPort1=5000\nLogPort2=0\nLogging=0\n"
                   "ReadableLogging=1\nLogBindAddress=0.0.0.0\n"),
            std::vector<std::string>{});
  EXPECT_EQ(settings_.Port, 2626);
  EXPECT_EQ(settings_.LogPort1, 5000);
  EXPECT_EQ(settings_.LogPort2, 0);
  EXPECT_FALSE(settings_.Logging);
  EXPECT_TRUE(settings_.ReadableLogging);
  EXPECT_EQ(settings_.LogBindAddress, "0.0.0.0");
}

TEST_F(RereadTest, TollFraudKeysAreLoggedWhenTheyChangeAndPortsStoredWithoutALine) {
  Reread("[SMTPServer]\nQuietIgnoring=1\n");
  const std::string ini =
      "[SMTPServer]\nQuietIgnoring=1\nTrustedAuthServId=mx.example.net\nDeniedNumbers=1900*\n"
      "MaxFaxesPerSenderPerHour=5\nSubmissionPort=2587\nTlsPort=2465\n";
  EXPECT_EQ(Reread(ini), (std::vector<std::string>{"  TrustedAuthServId = mx.example.net", "  DeniedNumbers = 1900*",
                                                   "  MaxFaxesPerSenderPerHour = 5"}));
  EXPECT_EQ(settings_.SubmissionPort, 2587);
  EXPECT_EQ(settings_.TlsPort, 2465);
  EXPECT_EQ(Reread(ini), std::vector<std::string>{});
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\n"),
            (std::vector<std::string>{"  TrustedAuthServId = ", "  DeniedNumbers = ", "  MaxFaxesPerSenderPerHour = 0"}));
  EXPECT_EQ(settings_.SubmissionPort, 0);
}

TEST_F(RereadTest, TlsKeysAreReadAgainAndRequireTlsLogged) {
  Reread("[SMTPServer]\nQuietIgnoring=1\n");
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\nTlsCertificate=c.pem\nRequireTls=1\n"),
            std::vector<std::string>{"  RequireTls = true"});
  EXPECT_EQ(settings_.TlsCertificate, "c.pem");
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\n"), std::vector<std::string>{"  RequireTls = false"});
  EXPECT_EQ(settings_.TlsCertificate, "");
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\nTlsMinVersion=1.3\n"),
            std::vector<std::string>{"  TlsMinVersion = 1.3"});
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\nTlsMinVersion=1.3\n"), std::vector<std::string>{});
  EXPECT_EQ(Reread("[SMTPServer]\nQuietIgnoring=1\n"), std::vector<std::string>{"  TlsMinVersion = "});
}

}  // namespace
}  // namespace pm::smtpserver
