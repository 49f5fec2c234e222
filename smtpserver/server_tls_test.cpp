// STARTTLS in the server: the certificate of the settings loaded at start
// and on every reconfigure with its log lines, EHLO's listing, the switch
// handed to the connection and the end of the handshake in the log. The
// handshake itself runs over real sockets in the end-to-end tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/tls_certs_for_tests.h"
#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/server_fixture.h"

namespace pm::smtpserver {
namespace {

using platform::testing::CertSpec;
using platform::testing::Issue;
using platform::testing::Issued;
using platform::testing::WritePair;
using testing::FakeConnection;

// The stored form of the tests is the clear text behind "stored:".
int32_t PM_HOSTAPI FakeEnumRasEntries(int32_t mode, int32_t, char* stored, char* clear) {
  if (mode != 2) return 0;
  clear[0] = '\0';
  if (std::strncmp(stored, "stored:", 7) != 0) return 0;
  std::strncpy(clear, stored + 7, 39);
  return 1;
}

const std::vector<std::string> kEhloWithTls = {"250-mx.test Hello c [127.0.0.1]", "250-SIZE 31457280", "250-8BITMIME",
                                               "250-STARTTLS", "250 HELP"};
const std::vector<std::string> kEhloWithoutTls = {"250-mx.test Hello c [127.0.0.1]", "250-SIZE 31457280",
                                                  "250-8BITMIME", "250 HELP"};

class TlsServerTest : public testing::ServerTest {
 protected:
  TlsServerTest() {
    env_.symbols["EnumRasEntries"] = reinterpret_cast<void*>(&FakeEnumRasEntries);
    testing::HostCalls().users = {"a@b.example"};
    const std::string tls = folder_.dir() + "tls/";
    platform::CreateDirectories(tls);
    Issued ca = Issue({.common_name = "Test CA", .is_ca = true}, nullptr);
    Issued good = Issue({.common_name = "localhost", .alt_names = {"DNS:localhost"}}, &ca);
    Issued other = Issue({.common_name = "other"}, &ca);
    WritePair(tls, "good", good);
    WritePair(tls, "locked", good, "pass phrase");
    WritePair(tls, "other", other);
  }

  std::vector<std::string> Ehlo() {
    std::shared_ptr<FakeConnection> client = Smtp()->Connect();
    Smtp()->Receive(*client, "EHLO c\r\n");
    std::vector<std::string> replies = smtp::testing::TakeLines(client->received);
    client->Close();
    return {replies.begin() + 1, replies.end()};
  }

  // The log lines from "Load TLS certificate" (or the first STARTTLS line)
  // up to the next line that is neither.
  std::vector<std::string> TlsLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : Log()) {
      const bool tls = line.rfind("Load TLS certificate", 0) == 0 || line.rfind("STARTTLS", 0) == 0 ||
                       (!lines.empty() && line.rfind("Error: ", 0) == 0);
      if (tls) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(TlsServerTest, ALoadedCertificateIsOfferedAndHandedToTheConnection) {
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=" + folder_.dir() + "tls/good.key\n");
  Start();
  std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "  TlsCertificate = tls/good.crt"), log.end());
  EXPECT_EQ(TlsLines(), std::vector<std::string>{"Load TLS certificate... Ok"});
  EXPECT_EQ(Ehlo(), kEhloWithTls);

  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  Smtp()->Receive(*client, "EHLO c\r\nSTARTTLS\r\n");
  EXPECT_EQ(smtp::testing::TakeLines(client->received).back(), "220 2.0.0 Ready to start TLS");
  ASSERT_NE(client->tls_context, nullptr);
  client->FinishTls(true, "TLSv1.3, TLS_AES_128_GCM_SHA256");
  Smtp()->Receive(*client, "EHLO c\r\n");
  EXPECT_EQ(smtp::testing::TakeLines(client->received), kEhloWithoutTls);
  log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "101 TLS started: TLSv1.3, TLS_AES_128_GCM_SHA256"), log.end());
}

TEST_F(TlsServerTest, AFailedHandshakeIsLoggedAndClosesTheConnection) {
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n");
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  Smtp()->Receive(*client, "EHLO c\r\nSTARTTLS\r\n");
  client->FinishTls(false, "no common TLS version (TLS 1.2 or later required)");
  EXPECT_FALSE(client->connected());
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"100 TLS handshake failed: no common TLS version (TLS 1.2 or later required)",
                                      "100 Client disconnect"}));
}

TEST_F(TlsServerTest, AnEncryptedKeyWithItsStoredPassPhrase) {
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/locked.key\nTlsKeyPassword=stored:pass phrase\n");
  Start();
  EXPECT_EQ(TlsLines(), std::vector<std::string>{"Load TLS certificate... Ok"});
  EXPECT_EQ(Ehlo(), kEhloWithTls);
  // The pass phrase is never logged, not even in its stored form.
  for (const std::string& line : Log()) EXPECT_EQ(line.find("pass phrase"), std::string::npos) << line;
}

// A certificate that does not load: an error line, and the server runs on
// without offering STARTTLS.
TEST_F(TlsServerTest, ACertificateThatDoesNotLoad) {
  struct Row {
    const char* name;
    std::string keys;
    std::string error_start;
  };
  const Row rows[] = {
      {"missing file", "TlsCertificate=tls/none.crt\n", "Error: certificate "},
      {"the key of another certificate", "TlsCertificate=tls/good.crt\nTlsKey=tls/other.key\n", "Error: key "},
      {"an encrypted key without its pass phrase", "TlsCertificate=tls/good.crt\nTlsKey=tls/locked.key\n",
       "Error: key "},
      {"a wrong pass phrase", "TlsCertificate=tls/good.crt\nTlsKey=tls/locked.key\nTlsKeyPassword=stored:wrong\n",
       "Error: key "},
      {"a pass phrase that is no stored form",
       "TlsCertificate=tls/good.crt\nTlsKey=tls/locked.key\nTlsKeyPassword=pass phrase\n",
       "Error: TlsKeyPassword is not a stored form of this installation (see pmpasswd)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    folder_.Write("logs/pmsmtpserver.log", "");
    WriteIni(row.keys);
    Start();
    const std::vector<std::string> lines = TlsLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Load TLS certificate... Failed");
    EXPECT_EQ(lines[1].rfind(row.error_start, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "STARTTLS is not offered");
    EXPECT_TRUE(Smtp()->active());
    EXPECT_EQ(Ehlo(), kEhloWithoutTls);
    Stop();
  }
}

TEST_F(TlsServerTest, EveryReconfigureLoadsTheCertificateAgain) {
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n");
  Start();
  EXPECT_EQ(Ehlo(), kEhloWithTls);
  auto reconfigure = [this](const std::string& keys) {
    folder_.Write("logs/pmsmtpserver.log", "");
    WriteIni(keys);
    Command(static_cast<int32_t>(ControlCommand::Reconfigure));
    return TlsLines();
  };

  EXPECT_EQ(reconfigure("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n"),
            std::vector<std::string>{"Load TLS certificate... Ok"});
  EXPECT_EQ(server_->status_block()->ReloadErrors(), 0);
  EXPECT_EQ(Ehlo(), kEhloWithTls);

  EXPECT_EQ(reconfigure(""), std::vector<std::string>{"STARTTLS is not offered any more (no TlsCertificate)"});
  EXPECT_EQ(Ehlo(), kEhloWithoutTls);
}

// A renewal that does not load (a key that does not match, a pass phrase
// that is not this installation's, a file that is not there) leaves the
// certificate in use: STARTTLS stays offered, the failure is an error in
// the log and in the server's status block, which pmctl reconfigure reports;
// the control block keeps every byte but its two words, which belong to the
// fax application.
TEST_F(TlsServerTest, ARenewalThatDoesNotLoadKeepsTheCertificateInUse) {
  const struct {
    const char* name;
    std::string keys;
    const char* error_start;
  } rows[] = {
      {"key of another certificate", "TlsCertificate=tls/good.crt\nTlsKey=tls/other.key\n", "Error: key "},
      {"a wrong pass phrase", "TlsCertificate=tls/good.crt\nTlsKey=tls/locked.key\nTlsKeyPassword=stored:wrong\n",
       "Error: key "},
      {"missing file", "TlsCertificate=tls/none.crt\n", "Error: certificate "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n");
    Start();
    folder_.Write("logs/pmsmtpserver.log", "");
    WriteIni(row.keys);
    Command(static_cast<int32_t>(ControlCommand::Reconfigure));
    const std::vector<std::string> lines = TlsLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Load TLS certificate... Failed");
    EXPECT_EQ(lines[1].rfind(row.error_start, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Error: the new TLS certificate is not used, STARTTLS goes on with the one loaded before");
    EXPECT_EQ(server_->status_block()->ReloadErrors(), 1);
    EXPECT_EQ(Ehlo(), kEhloWithTls);
    Stop();
  }
}

TEST_F(TlsServerTest, RequireTls) {
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\nRequireTls=1\n");
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  Smtp()->Receive(*client, "EHLO c\r\nMAIL FROM:<a@b.example>\r\n");
  EXPECT_EQ(smtp::testing::TakeLines(client->received).back(), "530 5.7.0 Must issue a STARTTLS command first");
  Smtp()->Receive(*client, "STARTTLS\r\n");
  client->FinishTls(true, "TLSv1.3, TLS_AES_128_GCM_SHA256");
  Smtp()->Receive(*client, "EHLO c\r\nMAIL FROM:<a@b.example>\r\n");
  EXPECT_EQ(smtp::testing::TakeLines(client->received).back(), "250 a@b.example OK");
}

TEST_F(TlsServerTest, RequireTlsWithoutACertificateIsAnError) {
  WriteIni("RequireTls=1\n");
  Start();
  const std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Error: RequireTls is set without a loaded certificate: every MAIL FROM is refused"),
            log.end());
}

// TlsMinVersion is logged with the settings when it is set; a value that is
// neither version is an error line, and the server speaks TLS 1.2 and 1.3
// as without the key (the handshakes themselves are end-to-end tests).
TEST_F(TlsServerTest, TlsMinVersionAtStart) {
  const std::string bad_value = "Error: TlsMinVersion = \"1.1\" is not 1.2 or 1.3; TLS 1.2 is used";
  struct Case {
    const char* name;
    std::string keys;
    std::string setting_line;  // empty: none
    bool error;
  };
  const Case cases[] = {
      {"not set", "", "", false},
      {"1.2", "TlsMinVersion=1.2\n", "  TlsMinVersion = 1.2", false},
      {"1.3", "TlsMinVersion=1.3\n", "  TlsMinVersion = 1.3", false},
      {"a version never spoken", "TlsMinVersion=1.1\n", "  TlsMinVersion = 1.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.Write("logs/pmsmtpserver.log", "");
    WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n" + c.keys);
    Start();
    const std::vector<std::string> log = Log();
    const auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    const bool any_setting_line = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.rfind("  TlsMinVersion = ", 0) == 0;
    });
    EXPECT_EQ(any_setting_line, !c.setting_line.empty());
    if (!c.setting_line.empty()) {
      EXPECT_TRUE(has(c.setting_line));
    }
    EXPECT_EQ(has(bad_value), c.error);
    EXPECT_EQ(TlsLines(), std::vector<std::string>{"Load TLS certificate... Ok"});
    EXPECT_EQ(Ehlo(), kEhloWithTls);
    Stop();
  }
}

TEST_F(TlsServerTest, ABadTlsMinVersionIsNamedOnEveryReconfigure) {
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n");
  Start();
  folder_.Write("logs/pmsmtpserver.log", "");
  WriteIni("TlsCertificate=tls/good.crt\nTlsKey=tls/good.key\nTlsMinVersion=TLSv1.3\n");
  Command(static_cast<int32_t>(ControlCommand::Reconfigure));
  const std::vector<std::string> log = Log();
  const std::vector<std::string> expected = {
      "  TlsMinVersion = TLSv1.3",
      "Error: TlsMinVersion = \"TLSv1.3\" is not 1.2 or 1.3; TLS 1.2 is used",
      "Load TLS certificate... Ok"};
  auto first = std::find(log.begin(), log.end(), expected.front());
  ASSERT_NE(first, log.end());
  EXPECT_EQ(std::vector<std::string>(first, first + std::min<std::ptrdiff_t>(3, log.end() - first)), expected);
  EXPECT_EQ(Ehlo(), kEhloWithTls);
}

}  // namespace
}  // namespace pm::smtpserver
