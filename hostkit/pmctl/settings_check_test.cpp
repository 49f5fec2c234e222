#include "hostkit/pmctl/settings_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"
#include "platform/tls_certs_for_tests.h"

namespace pm::pmctl {
namespace {

using platform::testing::TempDir;

// A data folder with its usual sub-folders and `ini` as pelmora.ini.
struct DataFolder {
  explicit DataFolder(const char* ini) {
    for (const char* sub : {"spool", "temp", "logs", "In", "Out"}) platform::CreateDirectories(temp / sub);
    if (ini) platform::testing::WriteTestFile(temp / "pelmora.ini", ini);
  }
  TempDir temp;
};

const CheckedSetting* Find(const SettingsReport& report, const std::string& section, const std::string& key) {
  for (const CheckedSetting& setting : report.settings)
    if (setting.section == section && setting.key == key) return &setting;
  return nullptr;
}

// Decodes the stored form "stored:" + clear, as the engine library decodes
// its own; anything else decodes to nothing.
CheckOptions DecodingOptions() {
  CheckOptions options;
  options.decode_password = [](std::string_view stored, std::string&) -> std::optional<std::string> {
    if (stored.substr(0, 7) != "stored:") return std::string();
    return std::string(stored.substr(7));
  };
  return options;
}

TEST(SettingsCheckTest, CleanFileGivesEffectiveValuesAndTheirSource) {
  DataFolder data(
      "[SMTPServer]\r\n; the SMTP port\r\nPort=2525\r\n; a=b\r\nAllowedExt=PDF,TIF\r\nTlsKeyPassword=pm2:phrase\r\n"
      "TlsMinVersion=\r\n[POP3]\r\nPassword=secret\r\nTlsMinVersion=1.3\r\n");
  SettingsReport report = CheckSettings(data.temp.dir());
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  struct Row {
    const char* section;
    const char* key;
    std::string value;
    bool from_file;
  } rows[] = {
      {"SMTPServer", "Port", "2525", true},
      {"SMTPServer", "AllowedExt", "pdf,tif", true},
      {"SMTPServer", "MegreFile", "1", false},
      {"SMTPServer", "LogPort2", "5558", false},
      {"POP3", "Port", "110", false},
      {"POP3", "TlsMinVersion", "1.3", true},
      {"SMTPServer", "TlsMinVersion", "1.2", true},
      {"User", "Language", "Russian", false},
      {"Send", "SendPath", data.temp.dir() + "Out" + platform::kPathSeparator, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const CheckedSetting* setting = Find(report, row.section, row.key);
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(setting->value, row.value);
    EXPECT_EQ(setting->from_file, row.from_file);
  }
  const std::string printed = FormatReport(report);
  EXPECT_NE(printed.find("  Port = 2525    (file)\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret"), std::string::npos) << "no password in the output";
  EXPECT_EQ(printed.find("phrase"), std::string::npos) << "no pass phrase in the output";
  EXPECT_NE(printed.find("  TlsKeyPassword = (set)    (file)\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("error: "), std::string::npos);
}

// Each surprise that the programs pass over in silence gives an error.
TEST(SettingsCheckTest, EverySurpriseIsAnError) {
  struct Row {
    const char* name;
    const char* ini;  // nullptr: no pelmora.ini
    const char* error;
  } rows[] = {
      {"no settings file", nullptr, "no settings file "},
      {"letters for a number", "[SMTPServer]\nPort=abc\n", "[SMTPServer] Port = \"abc\" is not a whole number; the programs use 25"},
      {"a number with a tail", "[SMTPServer]\nPort= 60371x\n", "[SMTPServer] Port = \"60371x\" is not a whole number"},
      {"a flag that is no number", "[SMTPServer]\nMegreFile=yes\n", "[SMTPServer] MegreFile = \"yes\" is not a whole number"},
      {"port too high", "[SMTPServer]\nPort=99999\n", "[SMTPServer] Port = 99999 is not a port (1 to 65535)"},
      {"port zero", "[POP3]\nPort=0\n", "[POP3] Port = 0 is not a port"},
      {"log port too high", "[SMTPServer]\nLogPort2=70000\n", "[SMTPServer] LogPort2 = 70000 is not a port"},
      {"size of zero", "[POP3]\nMaxLogSize=0\n", "[POP3] MaxLogSize = 0 must be greater than 0"},
      {"empty extension list", "[SMTPServer]\nAllowedExt=\n", "[SMTPServer] AllowedExt is empty"},
      {"extension list of commas", "[SMTPServer]\nAllowedExt= , \n", "[SMTPServer] AllowedExt is empty"},
      {"a typo in our section", "[SMTPServer]\nPotr=2525\n", "[SMTPServer] Potr is not a key of the programs (a typo?)"},
      {"a typo in the POP3 section", "[pop3]\nAdress=mail\n", "[POP3] Adress is not a key of the programs"},
      {"missing folder", "[Send]\nSendPath=/nonexistent/pelmora-out\n", "[Send] SendPath = /nonexistent/pelmora-out"},
      {"unknown TLS mode", "[POP3]\nSecurity=ssl\n", "[POP3] Security = \"ssl\" is not none, tls or stls"},
      {"certificate that does not load", "[SMTPServer]\nTlsCertificate=notpem.txt\n",
       "[SMTPServer] TlsCertificate = notpem.txt does not load: "},
      {"certificate file that is missing", "[SMTPServer]\nTlsCertificate=missing.pem\n",
       "[SMTPServer] TlsCertificate = missing.pem: there is no file "},
      {"key file that is missing", "[SMTPServer]\nTlsCertificate=notpem.txt\nTlsKey=/nonexistent/server.key\n",
       "[SMTPServer] TlsKey = /nonexistent/server.key: there is no file /nonexistent/server.key"},
      {"a second section of ours", "[SMTPServer]\nPort=2525\n[POP3]\n[SMTPServer]\nFaxDomain=fax\n",
       "[SMTPServer] appears again on line 4 (first on line 1); the programs read only the first"},
      {"a key given twice", "[SMTPServer]\nPort=2525\nport = 2526\n",
       "[SMTPServer] Port appears again on line 3 (first on line 2); the programs use the first"},
      {"a language without its file", "[User]\nLanguage=Englsh\n",
       "[User] Language = Englsh: there is no "},
      {"the built-in language misspelled", "[User]\nLanguage=russian\n",
       "[User] Language = russian: the built-in language is spelled exactly Russian"},
      {"a password in the clear", "[POP3]\nPassword=secret123\n",
       "[POP3] Password is not a stored password (written in the clear, or stored with another installation's key)"},
      {"a pass phrase in the clear", "[SMTPServer]\nTlsKeyPassword=secret123\n",
       "[SMTPServer] TlsKeyPassword is not a stored password"},
      {"TLS required without a certificate", "[SMTPServer]\nRequireTls=1\n", "RequireTls = 1 without a TlsCertificate"},
      {"CA file that is missing", "[POP3]\nCAFile=/nonexistent/ca.pem\n",
       "[POP3] CAFile = /nonexistent/ca.pem: there is no such file"},
      {"a TLS version never spoken", "[SMTPServer]\nTlsMinVersion=1.1\n",
       "[SMTPServer] TlsMinVersion = \"1.1\" is not 1.2 or 1.3; the programs use 1.2"},
      {"the protocol's name for a version", "[POP3]\nTlsMinVersion=TLSv1.3\n",
       "[POP3] TlsMinVersion = \"TLSv1.3\" is not 1.2 or 1.3; the programs use 1.2"},
      {"unknown protocol", "[POP3]\nProtocol=imap4\n", "[POP3] Protocol = \"imap4\" is not pop3 or imap"},
      {"unknown AfterFax", "[POP3]\nAfterFax=move\n",
       "[POP3] AfterFax = \"move\" is not keep, delete, seen or move:FOLDER"},
      {"unknown OAuth provider", "[POP3]\nOAuthProvider=yahoo\n",
       "[POP3] OAuthProvider = \"yahoo\" is not microsoft, google or custom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataFolder data(row.ini);
    if (row.ini) platform::testing::WriteTestFile(data.temp / "notpem.txt", "not a certificate\n");
    SettingsReport report = CheckSettings(data.temp.dir(), DecodingOptions());
    ASSERT_EQ(report.errors.size(), 1u) << FormatReport(report);
    EXPECT_NE(report.errors.front().find(row.error), std::string::npos) << report.errors.front();
  }
}

// The certificate and its key load as the server loads them: the key in a
// file of its own, or (without TlsKey) in the certificate file.
TEST(SettingsCheckTest, ServerCertificatesThatLoadAreNoError) {
  namespace certs = platform::testing;
  const certs::Issued issued = certs::Issue({.common_name = "localhost", .alt_names = {"DNS:localhost"}}, nullptr);
  struct Row {
    const char* name;
    const char* ini;
  } rows[] = {
      {"key in a file of its own", "[SMTPServer]\nTlsCertificate=server.crt\nTlsKey=server.key\n"},
      {"key in the certificate file", "[SMTPServer]\nTlsCertificate=combined.pem\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataFolder data(row.ini);
    certs::WritePair(data.temp.dir(), "server", issued);
    platform::WriteWholeFile(data.temp.dir() + "combined.pem",
                             certs::CertPem(issued.cert.get()) + certs::KeyPem(issued.key.get()));
    SettingsReport report = CheckSettings(data.temp.dir());
    EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
  }
}

// A certificate that has expired is an error; one that expires within the
// warning time is a warning, which leaves the check passing.
TEST(SettingsCheckTest, CertificateExpiryIsSeen) {
  namespace certs = platform::testing;
  struct Row {
    const char* name;
    long valid_until_seconds;
    const char* error;
    const char* warning;
  } rows[] = {
      {"expired", -2 * 86400 - 3600, "[SMTPServer] TlsCertificate = server.crt has expired 2 day(s) ago", nullptr},
      {"expires in ten days", 10 * 86400 + 3600, nullptr, "[SMTPServer] TlsCertificate = server.crt expires in 10 day(s)"},
      {"a year to go", 365 * 86400, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const certs::Issued issued = certs::Issue(
        {.common_name = "localhost", .alt_names = {"DNS:localhost"}, .valid_from_seconds = -5 * 86400,
         .valid_until_seconds = row.valid_until_seconds},
        nullptr);
    DataFolder data("[SMTPServer]\nTlsCertificate=server.crt\nTlsKey=server.key\n");
    certs::WritePair(data.temp.dir(), "server", issued);
    SettingsReport report = CheckSettings(data.temp.dir());
    const std::string printed = FormatReport(report);
    ASSERT_EQ(report.errors.size(), row.error ? 1u : 0u) << printed;
    ASSERT_EQ(report.warnings.size(), row.warning ? 1u : 0u) << printed;
    if (row.error) {
      EXPECT_NE(report.errors.front().find(row.error), std::string::npos) << printed;
    }
    if (row.warning) {
      EXPECT_NE(printed.find(std::string("warning: ") + row.warning), std::string::npos) << printed;
    }
  }
}

// Stored passwords that decode, and a language whose file is there, pass;
// a decoder that is not at hand says why it could not check.
TEST(SettingsCheckTest, StoredPasswordsAndLanguageFiles) {
  DataFolder data("[POP3]\nPassword=stored:secret\n[User]\nLanguage=English\n");
  platform::testing::WriteTestFile(data.temp / "English.lng", "[Server]\n");
  SettingsReport report = CheckSettings(data.temp.dir(), DecodingOptions());
  EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
  EXPECT_NE(FormatReport(report).find("  Password = (set)    (file)\n"), std::string::npos);

  CheckOptions no_engine;
  no_engine.decode_password = [](std::string_view, std::string& why) -> std::optional<std::string> {
    why = "the engine library /opt/pelmora/pmf32.dll does not load";
    return std::nullopt;
  };
  report = CheckSettings(data.temp.dir(), no_engine);
  ASSERT_EQ(report.errors.size(), 1u) << FormatReport(report);
  EXPECT_EQ(report.errors.front(),
            "[POP3] Password cannot be checked: the engine library /opt/pelmora/pmf32.dll does not load");
}

// A settings file brought over from Windows: the path is named as written,
// not with a separator of this system stuck to it.
TEST(SettingsCheckTest, WindowsPathsOnThisSystemAreErrors) {
  if (platform::kPathSeparator != '/') GTEST_SKIP() << "Windows paths are the paths here";
  DataFolder data("[Send]\nSendPath=C:\\Pelmora\\Out\\\n[SMTPServer]\nTlsKey=D:\\certs\\server.key\n");
  SettingsReport report = CheckSettings(data.temp.dir());
  const std::string printed = FormatReport(report);
  ASSERT_GE(report.errors.size(), 2u) << printed;
  EXPECT_NE(printed.find("error: [Send] SendPath = C:\\Pelmora\\Out\\ is a Windows path;"), std::string::npos);
  EXPECT_NE(printed.find("error: [SMTPServer] TlsKey = D:\\certs\\server.key is a Windows path;"), std::string::npos);
  EXPECT_EQ(printed.find("\\/"), std::string::npos) << printed;
}

// check -n: only what differs from the default, whether or not the file
// names the key.
TEST(SettingsCheckTest, OnlyChangedSettingsArePrintedOnRequest) {
  DataFolder data("[SMTPServer]\nPort=2525\nMegreFile=1\nAllowedExt=TIF,PDF,WAV,TXT,JPG,BMP,PNG,GIF,RTF,DOC,DOCX,XLS,XLSX\n"
                  "[POP3]\nSecurity=tls\n");
  SettingsReport report = CheckSettings(data.temp.dir());
  const std::string printed = FormatReport(report, true);
  EXPECT_EQ(printed, "settings file: " + data.temp.dir() + "pelmora.ini\n[SMTPServer]\n  Port = 2525    (file)\n"
                     "[POP3]\n  Security = tls    (file)\n");
}

TEST(SettingsCheckTest, Pop3PortFollowsTheTlsMode) {
  DataFolder data("[POP3]\nSecurity=TLS\n");
  SettingsReport report = CheckSettings(data.temp.dir());
  EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
  EXPECT_EQ(Find(report, "POP3", "Port")->value, "995");
  EXPECT_EQ(Find(report, "POP3", "Security")->value, "tls");
}

TEST(SettingsCheckTest, ImapKeysAndTheirPorts) {
  struct Row {
    const char* ini;
    const char* port;
    const char* after_fax;
  } rows[] = {
      {"[POP3]\nProtocol=IMAP\n", "143", "keep"},
      {"[POP3]\nProtocol=imap\nSecurity=tls\nAfterFax=move:Faxed Mail\nFolder=Fax\n", "993", "move:Faxed Mail"},
      {"[POP3]\nProtocol=imap\nSecurity=stls\nAfterFax=delete\nOAuthProvider=Microsoft\n", "143", "delete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ini);
    DataFolder data(row.ini);
    SettingsReport report = CheckSettings(data.temp.dir());
    EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
    EXPECT_EQ(Find(report, "POP3", "Port")->value, row.port);
    EXPECT_EQ(Find(report, "POP3", "AfterFax")->value, row.after_fax);
  }
}

// A folder that cannot be written is an error line, never the end of the
// check, and a probe file left by an interrupted check changes nothing.
TEST(SettingsCheckTest, FoldersThatCannotBeWrittenAreErrors) {
  {
    DataFolder data("[SMTPServer]\n");
    platform::testing::WriteTestFile(data.temp.dir() + "spool" + platform::kPathSeparator + ".pmctl-check.tmp", "");
    SettingsReport report = CheckSettings(data.temp.dir());
    EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
  }
#ifndef _WIN32
  // Nobody, not even root, makes files in /sys.
  if (!platform::DirectoryExists("/sys/")) GTEST_SKIP() << "no /sys";
  DataFolder data("[Send]\nSendPath=/sys/\n");
  SettingsReport report = CheckSettings(data.temp.dir());
  ASSERT_EQ(report.errors.size(), 1u) << FormatReport(report);
  EXPECT_NE(report.errors.front().find("[Send] SendPath = /sys/ cannot be written"), std::string::npos)
      << report.errors.front();
#endif
}

TEST(SettingsCheckTest, MissingSpoolIsAnError) {
  DataFolder data("[SMTPServer]\n");
  std::filesystem::remove(data.temp / "spool");
  SettingsReport report = CheckSettings(data.temp.dir());
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_NE(report.errors.front().find("spool does not exist"), std::string::npos) << report.errors.front();
}

TEST(SettingsCheckTest, KeysOfTheFaxApplicationsSectionsAreNotTypos) {
  DataFolder data("[User]\nLanguage=English\nTheme=blue\n[Server]\nSomething=1\n");
  platform::testing::WriteTestFile(data.temp / "English.lng", "[Server]\n");
  SettingsReport report = CheckSettings(data.temp.dir());
  EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
  EXPECT_EQ(Find(report, "User", "Language")->value, "English");
}

// A mailbox fetched without the receiving server's word on its senders is
// warned of; a server that vouches, or no mailbox, is not. The new keys are
// known keys, no typos.
TEST(SettingsCheckTest, AMailboxWithoutSenderAuthenticationIsWarnedOf) {
  const std::pair<const char*, bool> rows[] = {
      {"[POP3]\nAddress=pop.example.com\n", true},
      {"[POP3]\nAddress=pop.example.com\nTrustedAuthServId=mx.example.com\n", false},
      {"[POP3]\nAddress=imap.example.com\nProtocol=imap\nSecurity=tls\n", true},
      {"[POP3]\nAddress=imap.example.com\nProtocol=imap\nSecurity=tls\nTrustedAuthServId=mx.example.com\n", false},
      {"[SMTPServer]\nTrustedAuthServId=mx.example.com\nAllowedNumbers=0*\nDeniedNumbers=1900*\n"
       "MaxFaxesPerSenderPerHour=20\n",
       false},
  };
  for (const auto& [ini, warned] : rows) {
    SCOPED_TRACE(ini);
    DataFolder data(ini);
    const SettingsReport report = CheckSettings(data.temp.dir());
    EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
    EXPECT_EQ(report.warnings.size(), warned ? 1u : 0u);
    const std::string printed = FormatReport(report);
    EXPECT_EQ(printed.find("warning: [POP3] TrustedAuthServId is not set: mailpull faxes every message whose From"
                           " names a user") != std::string::npos,
              warned)
        << printed;
  }
  DataFolder ports("[SMTPServer]\nTlsPort=70000\n");
  const SettingsReport report = CheckSettings(ports.temp.dir());
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors.front(), "[SMTPServer] TlsPort = 70000 is not a port (1 to 65535, or 0 for none)");
}

// SubmissionPort and TlsPort serve nobody without a certificate that
// loads; two of the server's ports on one number cannot both listen. With
// a certificate that loads, the ports are known keys and no error.
TEST(SettingsCheckTest, PortsThatCannotServe) {
  namespace certs = platform::testing;
  const certs::Issued issued = certs::Issue({.common_name = "localhost", .alt_names = {"DNS:localhost"}}, nullptr);
  struct Row {
    const char* name;
    const char* ini;
    std::vector<std::string> errors;  // each found in one error, in order
  } rows[] = {
      {"both ports with a certificate", "[SMTPServer]\nSubmissionPort=587\nTlsPort=465\nTlsCertificate=server.crt\n"
       "TlsKey=server.key\n", {}},
      {"submission without a certificate", "[SMTPServer]\nSubmissionPort=587\n",
       {"[SMTPServer] SubmissionPort = 587 without a TlsCertificate: every MAIL FROM there is answered 530"}},
      {"TLS port without a certificate", "[SMTPServer]\nTlsPort=465\n",
       {"[SMTPServer] TlsPort = 465 without a TlsCertificate: every client there is closed at once"}},
      {"a certificate that does not load", "[SMTPServer]\nSubmissionPort=587\nTlsCertificate=notpem.txt\n",
       {"[SMTPServer] TlsCertificate = notpem.txt does not load: ",
        "[SMTPServer] SubmissionPort = 587 without a TlsCertificate that loads: "}},
      {"a certificate file that is missing", "[SMTPServer]\nTlsPort=465\nTlsCertificate=missing.pem\n",
       {"[SMTPServer] TlsCertificate = missing.pem: there is no file ",
        "[SMTPServer] TlsPort = 465 without a TlsCertificate that loads: "}},
      {"a port that is not set", "[SMTPServer]\nSubmissionPort=0\nTlsPort=-1\n", {}},
      {"submission on the SMTP port", "[SMTPServer]\nPort=2525\nSubmissionPort=2525\nTlsCertificate=server.crt\n"
       "TlsKey=server.key\n",
       {"[SMTPServer] SubmissionPort = 2525 is the port of Port too: only one of them can listen on it"}},
      {"the readable-log port's default", "[SMTPServer]\nTlsPort=5558\nTlsCertificate=server.crt\nTlsKey=server.key\n",
       {"[SMTPServer] LogPort2 = 5558 is the port of TlsPort too"}},
      {"both log ports on the default SMTP port", "[SMTPServer]\nLogPort1=25\nLogPort2=25\n",
       {"[SMTPServer] LogPort1 = 25 is the port of Port too", "[SMTPServer] LogPort2 = 25 is the port of Port too",
        "[SMTPServer] LogPort2 = 25 is the port of LogPort1 too"}},
      {"no log port", "[SMTPServer]\nPort=5558\nLogPort2=0\nLogPort1=0\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataFolder data(row.ini);
    platform::testing::WriteTestFile(data.temp / "notpem.txt", "not a certificate\n");
    certs::WritePair(data.temp.dir(), "server", issued);
    const SettingsReport report = CheckSettings(data.temp.dir());
    ASSERT_EQ(report.errors.size(), row.errors.size()) << FormatReport(report);
    for (std::size_t i = 0; i < row.errors.size(); ++i)
      EXPECT_NE(report.errors[i].find(row.errors[i]), std::string::npos) << report.errors[i];
  }
}

// Every mailbox section mailpull would read is held to the keys of [POP3],
// named in each message; the fax application's sections and sections of
// other names are left alone.
TEST(SettingsCheckTest, EveryMailboxSectionIsChecked) {
  struct Row {
    const char* name;
    const char* ini;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  } rows[] = {
      {"a mailbox that vouches", "[POP3.office2]\nAddress=pop.b\nTrustedAuthServId=mx.b\nPassword=stored:x\n", {}, {}},
      {"a typo and a bad value",
       "[POP3]\nAddress=pop.a\nTrustedAuthServId=mx.a\n[POP3.office2]\nAddress=pop.b\nTrustedAuthServId=mx.b\n"
       "Adress=x\nSecurity=ssl\nPort=0\n",
       {"[POP3.office2] Port = 0 is not a port", "[POP3.office2] Security = \"ssl\" is not none, tls or stls",
        "[POP3.office2] Adress is not a key of the programs (a typo?)"},
       {}},
      {"no sender authentication", "[POP3.office2]\nAddress=pop.b\n[Branch]\nAddress=pop.c\n", {},
       {"[POP3.office2] TrustedAuthServId is not set: mailpull faxes every message",
        "[Branch] TrustedAuthServId is not set: "}},
      {"a password in the clear", "[office-3]\naddress=pop.c\nTrustedAuthServId=mx.c\nPassword=secret\n",
       {"[office-3] Password is not a stored password"}, {}},
      {"named as a mailbox without Address", "[POP3.office2]\nAdress=pop.b\n",
       {"[POP3.office2] has no Address: mailpull POP3.office2 would refuse it as no mailbox",
        "[POP3.office2] Adress is not a key of the programs"},
       {}},
      {"a name mailpull does not take", "[POP3 office2]\nAddress=pop.b\n",
       {"[POP3 office2] is not a section name mailpull takes"}, {}},
      {"the fax application's sections", "[Server]\nAddress=host\n[Modem]\nPort=COM1\n", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataFolder data(row.ini);
    const SettingsReport report = CheckSettings(data.temp.dir(), DecodingOptions());
    const std::string printed = FormatReport(report);
    ASSERT_EQ(report.errors.size(), row.errors.size()) << printed;
    for (std::size_t i = 0; i < row.errors.size(); ++i)
      EXPECT_NE(report.errors[i].find(row.errors[i]), std::string::npos) << report.errors[i];
    ASSERT_EQ(report.warnings.size(), row.warnings.size()) << printed;
    for (std::size_t i = 0; i < row.warnings.size(); ++i)
      EXPECT_NE(report.warnings[i].find(row.warnings[i]), std::string::npos) << report.warnings[i];
  }

  // Its keys are printed under its name, with the defaults of its own
  // Protocol and Security, not the values of [POP3].
  DataFolder data("[POP3]\nSecurity=tls\nDeleteAll=1\n[POP3.office2]\nAddress=imap.b\nProtocol=imap\n");
  const SettingsReport report = CheckSettings(data.temp.dir());
  ASSERT_NE(Find(report, "POP3.office2", "Port"), nullptr);
  EXPECT_EQ(Find(report, "POP3.office2", "Port")->value, "143");
  EXPECT_EQ(Find(report, "POP3", "Port")->value, "995");
  EXPECT_EQ(Find(report, "POP3.office2", "DeleteAll")->value, "0");
  EXPECT_FALSE(Find(report, "POP3.office2", "DeleteAll")->from_file);
  EXPECT_NE(FormatReport(report, true).find("[POP3.office2]\n  Address = imap.b    (file)\n  Protocol = imap    (file)\n"),
            std::string::npos)
      << FormatReport(report, true);
}

}  // namespace
}  // namespace pm::pmctl
