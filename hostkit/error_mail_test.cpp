#include "hostkit/error_mail.h"

#include <gtest/gtest.h>

#include "mailcodec/base64.h"

namespace pm::hostkit {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

const auto kWhen = sys_days{std::chrono::year{2026} / 12 / 18} + 10h + 29min + 7s;

ErrorMail Mail(int32_t reason, std::string detail = {}) {
  ErrorMail mail;
  mail.sender = "anna@example.com";
  mail.reason = reason;
  mail.detail = std::move(detail);
  mail.from = "Pelmora fax service <fax@gateway.example>";
  mail.host = "gateway.example";
  mail.when = kWhen;
  mail.unique = "abc123";
  return mail;
}

// The header fields of a message, up to the empty line.
std::string HeaderOf(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }
std::string BodyOf(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

TEST(ErrorMailTest, FormatsTheDateInUtc) {
  struct Row {
    std::chrono::system_clock::time_point when;
    const char* expected;
  } rows[] = {
      {kWhen, "Fri, 18 Dec 2026 10:29:07 +0000"},
      {sys_days{std::chrono::year{2000} / 2 / 29}, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s, "Fri, 31 Dec 1999 23:59:59 +0000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(FormatMailDate(row.when), row.expected);
  }
}

TEST(ErrorMailTest, ReasonThreeSaysThatNoAllowedAttachmentCame) {
  const auto message = ComposeErrorMail(Mail(kReasonNoAllowedAttachment));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(HeaderOf(*message),
            "Date: Fri, 18 Dec 2026 10:29:07 +0000\r\n"
            "From: Pelmora fax service <fax@gateway.example>\r\n"
            "To: <anna@example.com>\r\n"
            "Subject: Fax not sent: no attachment of an allowed type\r\n"
            "Message-ID: <1797589747.abc123@gateway.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Auto-Submitted: auto-replied\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "Content-Transfer-Encoding: 7bit\r\n");
  EXPECT_NE(BodyOf(*message).find("no attachment of a type that the fax service accepts"), std::string::npos);
}

TEST(ErrorMailTest, ReasonFiveNamesTheFiles) {
  const auto message = ComposeErrorMail(Mail(kReasonDisallowedFiles, "setup.exe*tool.zip"));
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(HeaderOf(*message).find("Subject: Fax not sent: files of a type that is not allowed\r\n"),
            std::string::npos);
  const std::string body = BodyOf(*message);
  EXPECT_NE(body.find("\r\n  setup.exe\r\n  tool.zip\r\n"), std::string::npos);
  EXPECT_EQ(body.find('*'), std::string::npos);
}

TEST(ErrorMailTest, TextBeyondAsciiGoesIntoAUtf8BodyInBase64) {
  const auto message = ComposeErrorMail(Mail(kReasonDisallowedFiles, "\xD0\xBF\xD1\x80\xD0\xB8.exe"));
  ASSERT_TRUE(message.has_value());
  const std::string header = HeaderOf(*message);
  EXPECT_NE(header.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(header.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
  const std::string body = BodyOf(*message);
  size_t longest = 0;
  for (size_t at = 0, end; at < body.size(); at = end + 2) {
    end = body.find("\r\n", at);
    longest = std::max(longest, end - at);
  }
  EXPECT_LE(longest, 76u);
  EXPECT_NE(codec::DecodeBase64(body).find("  \xD0\xBF\xD1\x80\xD0\xB8.exe\r\n"), std::string::npos);
}

TEST(ErrorMailTest, NothingToSendForUnusableSendersAndUnknownReasons) {
  struct Row {
    const char* name;
    std::string sender;
    int32_t reason;
  } rows[] = {
      {"empty sender", "", kReasonNoAllowedAttachment},
      {"line break in the sender", "anna@example.com\r\nBcc: all@example.com", kReasonNoAllowedAttachment},
      {"blank in the sender", "anna @example.com", kReasonNoAllowedAttachment},
      {"bracket in the sender", "anna@example.com>", kReasonDisallowedFiles},
      {"sender too long", std::string(250, 'a') + "@x.yz", kReasonDisallowedFiles},
      {"unknown reason", "anna@example.com", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ErrorMail mail = Mail(row.reason, "a.exe");
    mail.sender = row.sender;
    EXPECT_FALSE(ComposeErrorMail(mail).has_value());
  }
}

TEST(ErrorMailTest, SplitsTheFileNames) {
  struct Row {
    const char* detail;
    std::vector<std::string> expected;
  } rows[] = {
      {"a.exe", {"a.exe"}},
      {"a.exe*b.zip*c.js", {"a.exe", "b.zip", "c.js"}},
      {"", {}},
      {"**a.exe**", {"a.exe"}},
      {"bad\r\nname.exe", {"bad??name.exe"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detail);
    EXPECT_EQ(SplitFileNames(row.detail), row.expected);
  }
}

TEST(ErrorMailTest, AddressOfAFromValue) {
  EXPECT_EQ(AddressOf("Fax <fax@example.com>"), "fax@example.com");
  EXPECT_EQ(AddressOf("  fax@example.com "), "fax@example.com");
  EXPECT_EQ(AddressOf("<>"), "");
}

}  // namespace
}  // namespace pm::hostkit
