#include "hostkit/smtp_client.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "hostkit/testing/fake_smtp_server.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"
#include "platform/tls_certs_for_tests.h"

namespace pm::hostkit {
namespace {

using testing::FakeSmtpServer;

const char kMessage[] =
    "Subject: test\r\n"
    "\r\n"
    "first line\r\n"
    ".a line that starts with a dot\r\n"
    ".\r\n"
    "last line\r\n";

RelaySettings Relay(uint16_t port) {
  RelaySettings relay;
  relay.host = "127.0.0.1";
  relay.port = port;
  relay.helo = "gateway.example";
  relay.timeout = std::chrono::milliseconds(20000);
  return relay;
}

TEST(DotStuffTest, EndsLinesWithCrLfAndDoublesLeadingDots) {
  struct Row {
    const char* name;
    const char* message;
    const char* expected;
  } rows[] = {
      {"plain", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"bare line feeds", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"no final line end", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"leading dots", ".\r\n..x\r\n", "..\r\n...x\r\n.\r\n"},
      {"dot inside a line", "a.b\r\n", "a.b\r\n.\r\n"},
      {"empty", "", ".\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DotStuff(row.message), row.expected);
  }
}

TEST(AuthMechanismsTest, ReadsTheEhloAuthLines) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  } rows[] = {
      {"none", {"relay.example", "8BITMIME"}, {}},
      {"two", {"relay.example", "AUTH PLAIN LOGIN"}, {"PLAIN", "LOGIN"}},
      {"lower case", {"auth login cram-md5"}, {"LOGIN", "CRAM-MD5"}},
      {"old form", {"AUTH=LOGIN", "AUTH LOGIN PLAIN"}, {"LOGIN", "PLAIN"}},
      {"only a longer word", {"AUTHORITY PLAIN"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AuthMechanisms(row.lines), row.expected);
  }
}

TEST(SmtpClientTest, DeliversWithoutAuthentication) {
  FakeSmtpServer server({});
  const DeliveryResult result = DeliverMessage(Relay(server.port()), "fax@gateway.example", "anna@example.com", kMessage);
  EXPECT_TRUE(result.delivered) << result.error;
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"EHLO gateway.example", "MAIL FROM:<fax@gateway.example>",
                                      "RCPT TO:<anna@example.com>", "DATA", "QUIT"}));
  EXPECT_EQ(server.data(), kMessage);
  EXPECT_FALSE(server.authenticated());
}

TEST(SmtpClientTest, NullReversePathWhenNoSenderIsGiven) {
  FakeSmtpServer server({});
  EXPECT_TRUE(DeliverMessage(Relay(server.port()), "", "anna@example.com", kMessage).delivered);
  EXPECT_EQ(server.commands().at(1), "MAIL FROM:<>");
}

TEST(SmtpClientTest, FallsBackToHeloWhenEhloIsRefused) {
  FakeSmtpServer::Options options;
  options.refuse_ehlo = true;
  FakeSmtpServer server(options);
  EXPECT_TRUE(DeliverMessage(Relay(server.port()), "", "anna@example.com", kMessage).delivered);
  EXPECT_EQ(server.commands().at(1), "HELO gateway.example");
}

TEST(SmtpClientTest, AuthenticatesWithTheFirstUsableMechanism) {
  struct Row {
    const char* name;
    std::vector<std::string> extensions;
    const char* password;
    bool delivered;
    const char* auth_command;  // start of the command that AUTH sent
  } rows[] = {
      {"PLAIN", {"AUTH LOGIN PLAIN"}, "s3cret", true, "AUTH PLAIN "},
      {"LOGIN", {"AUTH LOGIN"}, "s3cret", true, "AUTH LOGIN"},
      {"wrong password", {"AUTH PLAIN"}, "wrong", false, "AUTH PLAIN "},
      {"no mechanism we know", {"AUTH CRAM-MD5"}, "s3cret", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSmtpServer::Options options;
    options.extensions = row.extensions;
    options.user = "relayuser";
    options.password = "s3cret";
    FakeSmtpServer server(options);
    RelaySettings relay = Relay(server.port());
    relay.user = "relayuser";
    relay.password = row.password;
    const DeliveryResult result = DeliverMessage(relay, "", "anna@example.com", kMessage);
    EXPECT_EQ(result.delivered, row.delivered) << result.error;
    EXPECT_EQ(server.authenticated(), row.delivered);
    if (row.auth_command) {
      ASSERT_GE(server.commands().size(), 2u);
      EXPECT_EQ(server.commands()[1].rfind(row.auth_command, 0), 0u);
    }
    // A failed login never reaches MAIL FROM, and the error names no secret.
    if (!row.delivered) {
      EXPECT_EQ(server.data(), "");
    }
    EXPECT_EQ(result.error.find("s3cret"), std::string::npos);
  }
}

TEST(SmtpClientTest, RefusedRecipientIsAFailureWithTheRelaysReply) {
  FakeSmtpServer::Options options;
  options.rcpt_code = 550;
  FakeSmtpServer server(options);
  const DeliveryResult result = DeliverMessage(Relay(server.port()), "", "nobody@example.com", kMessage);
  EXPECT_FALSE(result.delivered);
  EXPECT_NE(result.error.find("550"), std::string::npos);
  EXPECT_EQ(server.data(), "");
}

TEST(SmtpClientTest, NoRelayListening) {
  uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  const DeliveryResult result = DeliverMessage(Relay(port), "", "anna@example.com", kMessage);
  EXPECT_FALSE(result.delivered);
  EXPECT_FALSE(result.error.empty());
}

TEST(RelaySecurityTest, SettingValues) {
  EXPECT_EQ(ParseRelaySecurity(""), RelaySecurity::kNone);
  EXPECT_EQ(ParseRelaySecurity("None"), RelaySecurity::kNone);
  EXPECT_EQ(ParseRelaySecurity("STARTTLS"), RelaySecurity::kStartTls);
  EXPECT_EQ(ParseRelaySecurity("tls"), RelaySecurity::kTls);
  EXPECT_EQ(ParseRelaySecurity("ssl"), std::nullopt);
  EXPECT_EQ(ParseRelaySecurity("starttls "), std::nullopt);
}

TEST(RelaySecurityTest, CredentialsGoInTheClearOnlyToThisMachine) {
  struct Row {
    bool under_tls;
    const char* peer;
    bool allowed;
  } rows[] = {
      {false, "127.0.0.1", true},       {false, "127.3.4.5", true},   {false, "::1", true},
      {false, "::ffff:127.0.0.1", true}, {false, "192.0.2.1", false}, {false, "2001:db8::1", false},
      {false, "", false},               {true, "192.0.2.1", true},    {true, "2001:db8::1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.peer) + (row.under_tls ? " under TLS" : " in the clear"));
    EXPECT_EQ(AuthAllowed(row.under_tls, row.peer), row.allowed);
  }
}

TEST(RelaySecurityTest, OffersStartTls) {
  EXPECT_TRUE(OffersStartTls({"relay.example", "starttls"}));
  EXPECT_TRUE(OffersStartTls({"STARTTLS extra"}));
  EXPECT_FALSE(OffersStartTls({"relay.example", "STARTTLSX", "8BITMIME"}));
}

// A relay with TLS: certificates of a private CA in a folder of the test.
class TlsRelayTest : public ::testing::Test {
 protected:
  TlsRelayTest() {
    using platform::testing::Issue;
    using platform::testing::WritePair;
    const platform::testing::Issued ca = Issue({.common_name = "Relay Test CA", .is_ca = true}, nullptr);
    ca_file_ = folder_ / "ca.crt";
    platform::WriteWholeFile(ca_file_, platform::testing::CertPem(ca.cert.get()));
    WritePair(folder_.dir(), "good", Issue({.common_name = "relay", .alt_names = {"IP:127.0.0.1"}}, &ca));
    WritePair(folder_.dir(), "wrong-name", Issue({.common_name = "x", .alt_names = {"DNS:other.example"}}, &ca));
  }

  FakeSmtpServer::Options Options(const std::string& stem, bool implicit_tls = false) const {
    FakeSmtpServer::Options options;
    options.tls_certificate = folder_ / (stem + ".crt");
    options.tls_key = folder_ / (stem + ".key");
    options.implicit_tls = implicit_tls;
    return options;
  }

  RelaySettings TlsRelay(uint16_t port, RelaySecurity security) const {
    RelaySettings relay = Relay(port);
    relay.security = security;
    relay.ca_file = ca_file_;
    return relay;
  }

  platform::testing::TempDir folder_;
  std::string ca_file_;
};

TEST_F(TlsRelayTest, StartTlsThenEhloAgain) {
  FakeSmtpServer server(Options("good"));
  const DeliveryResult result =
      DeliverMessage(TlsRelay(server.port(), RelaySecurity::kStartTls), "", "anna@example.com", kMessage);
  EXPECT_TRUE(result.delivered) << result.error;
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"EHLO gateway.example", "STARTTLS", "<TLS>", "EHLO gateway.example",
                                      "MAIL FROM:<>", "RCPT TO:<anna@example.com>", "DATA", "QUIT"}));
  EXPECT_EQ(server.data(), kMessage);
  EXPECT_EQ(result.tls.rfind("TLSv1.", 0), 0u) << result.tls;
  EXPECT_EQ(result.tls.substr(result.tls.size() - 10), ", verified");
}

TEST_F(TlsRelayTest, TlsFromTheFirstByte) {
  FakeSmtpServer server(Options("good", /*implicit_tls=*/true));
  const DeliveryResult result =
      DeliverMessage(TlsRelay(server.port(), RelaySecurity::kTls), "", "anna@example.com", kMessage);
  EXPECT_TRUE(result.delivered) << result.error;
  EXPECT_EQ(server.commands().at(0), "<TLS>");
  EXPECT_EQ(server.commands().at(1), "EHLO gateway.example");
}

TEST_F(TlsRelayTest, CredentialsAfterStartTlsWithTheMechanismsOfTheSecondEhlo) {
  FakeSmtpServer::Options options = Options("good");
  options.extensions = {"AUTH PLAIN"};
  options.user = "relayuser";
  options.password = "s3cret";
  FakeSmtpServer server(options);
  RelaySettings relay = TlsRelay(server.port(), RelaySecurity::kStartTls);
  relay.user = "relayuser";
  relay.password = "s3cret";
  EXPECT_TRUE(DeliverMessage(relay, "", "anna@example.com", kMessage).delivered);
  EXPECT_TRUE(server.authenticated());
  EXPECT_EQ(server.commands().at(4).rfind("AUTH PLAIN ", 0), 0u);
}

// What a relay in the middle sends in the clear behind its STARTTLS reply
// is never read as a reply under TLS.
TEST_F(TlsRelayTest, RepliesSentInTheClearAfterStartTlsAreDropped) {
  FakeSmtpServer::Options options = Options("good");
  options.after_starttls = "250 injected";
  FakeSmtpServer server(options);
  const DeliveryResult result =
      DeliverMessage(TlsRelay(server.port(), RelaySecurity::kStartTls), "", "anna@example.com", kMessage);
  EXPECT_TRUE(result.delivered) << result.error;
  EXPECT_EQ(server.data(), kMessage);
}

TEST_F(TlsRelayTest, Refusals) {
  struct Row {
    const char* name;
    std::string stem;  // the fake's certificate; empty: no TLS at all
    RelaySecurity security;
    bool trust_the_ca;
    std::string error;
  };
  const Row rows[] = {
      {"no STARTTLS offered", "", RelaySecurity::kStartTls, true, "the relay does not offer STARTTLS"},
      {"unknown CA", "good", RelaySecurity::kStartTls, false,
       "TLS handshake with 127.0.0.1: certificate from an unknown CA"},
      {"wrong name", "wrong-name", RelaySecurity::kStartTls, true,
       "TLS handshake with 127.0.0.1: certificate not valid for 127.0.0.1"},
      {"TLS asked of a relay in the clear", "", RelaySecurity::kTls, true, "TLS handshake with 127.0.0.1: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSmtpServer server(row.stem.empty() ? FakeSmtpServer::Options{} : Options(row.stem));
    RelaySettings relay = TlsRelay(server.port(), row.security);
    if (!row.trust_the_ca) relay.ca_file.clear();
    relay.timeout = std::chrono::milliseconds(5000);
    const DeliveryResult result = DeliverMessage(relay, "", "anna@example.com", kMessage);
    EXPECT_FALSE(result.delivered);
    EXPECT_EQ(result.error.rfind(row.error, 0), 0u) << result.error;
    // Never a fall-back to the clear: no envelope went out.
    for (const std::string& command : server.commands()) EXPECT_NE(command.rfind("MAIL", 0), 0u) << command;
  }
}

TEST_F(TlsRelayTest, WithoutVerificationAnUnknownCaIsAccepted) {
  FakeSmtpServer server(Options("wrong-name"));
  RelaySettings relay = TlsRelay(server.port(), RelaySecurity::kStartTls);
  relay.ca_file.clear();
  relay.verify = false;
  const DeliveryResult result = DeliverMessage(relay, "", "anna@example.com", kMessage);
  EXPECT_TRUE(result.delivered) << result.error;
  EXPECT_EQ(result.tls.substr(result.tls.size() - 14), ", not verified");
}

}  // namespace
}  // namespace pm::hostkit
