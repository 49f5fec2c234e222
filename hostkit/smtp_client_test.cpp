#include "hostkit/smtp_client.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "hostkit/testing/fake_smtp_server.h"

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

}  // namespace
}  // namespace pm::hostkit
