/*
 * Checks what JudgeMessage decides about a message from its header and the settings. The fixture's
 * Judge wraps header lines as a server reply, scans them and passes both forms on, so the tests go
 * through ScanHeaders as well. The hourly limit is tested against real count files in a temporary
 * folder. Apart from the reason, most tests look at `later`, which separates a final refusal from
 * one that a later run may lift.
 */
#include "mailpull/fax_policy.h"

#include <gtest/gtest.h>

#include "mailcodec/charsets.h"
#include "pipeline/fax_counts.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

class FaxPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { codec::InitCharsetTable(); }
  static void TearDownTestSuite() { codec::ReleaseCharsetTable(); }

  // `header_lines` must end with CR LF: the CR LF added here then forms the empty line that closes
  // the header, and "." ends the reply.
  PolicyVerdict Judge(const FetchSettings& settings, const std::string& header_lines) {
    const std::string reply = "+OK\r\n" + header_lines + "\r\n.\r\n";
    MessageHeaders headers;
    ScanHeaders(reply, headers);
    return JudgeMessage(session_, settings, headers, reply);
  }

  // dir_ stands before counts_ because members are built in this order and the count file's path
  // is taken from the folder; on the way out the folder goes last.
  platform::testing::TempDir dir_;
  pipeline::FaxCounts counts_{dir_ / "faxcounts.txt"};
  FetchSession session_;
};

FetchSettings Trusting(const char* id) {
  FetchSettings settings;
  settings.TrustedAuthServId = id;
  return settings;
}

// Has no From field, so that each test adds its own, even two of them.
constexpr const char* kHead = "Message-ID: <1@x>\r\nSubject: 19005550199\r\n";

TEST_F(FaxPolicyTest, SenderAuthentication) {
  struct Row {
    const char* name;
    const char* trusted;
    std::string header_lines;
    const char* reason;
  };
  // The folded row passes on dmarc=pass although spf failed, and with the From field after the
  // results. In the display name row the pass belongs to evil.example, not to the address shown in
  // the quotes.
  const Row rows[] = {
      {"off: a forged sender is faxed as before", "",
       "From: <ann@x.org>\r\nAuthentication-Results: mx.x.net; spf=fail; dkim=none; dmarc=fail\r\n", ""},
      {"the forged sender", "mx.x.net",
       "From: <ann@x.org>\r\nAuthentication-Results: mx.x.net; spf=fail; dkim=none; dmarc=fail\r\n",
       "sender not authenticated"},
      {"no field at all", "mx.x.net", "From: <ann@x.org>\r\n", "sender not authenticated"},
      {"a pass from another server", "mx.x.net",
       "From: <ann@x.org>\r\nAuthentication-Results: evil.example; dmarc=pass header.from=x.org\r\n",
       "sender not authenticated"},
      {"DMARC pass, folded", "mx.x.net",
       "Authentication-Results: mx.x.net;\r\n\tspf=fail smtp.mailfrom=x.org;\r\n\tdmarc=pass header.from=x.org\r\n"
       "From: Ann <ann@x.org>\r\n",
       ""},
      {"a second address hidden in the display name", "mx.x.net",
       "From: \"<ann@x.org>\" <mallory@evil.example>\r\n"
       "Authentication-Results: mx.x.net; dmarc=pass header.from=evil.example\r\n",
       "sender not authenticated"},
      {"two From fields", "mx.x.net",
       "From: <ann@x.org>\r\nFrom: <mallory@evil.example>\r\n"
       "Authentication-Results: mx.x.net; dmarc=pass header.from=x.org\r\n",
       "sender not authenticated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PolicyVerdict verdict = Judge(Trusting(row.trusted), kHead + row.header_lines);
    EXPECT_EQ(verdict.reason, row.reason);
    // An authentication refusal is final: fetching the same header again would not change it.
    EXPECT_FALSE(verdict.later);
  }
}

TEST_F(FaxPolicyTest, NumberRulesOnTheDecodedSubject) {
  FetchSettings settings;
  settings.DeniedNumbers = "1900*,00*";
  // "0201234567" starts with a single 0 and so misses "00*". In the encoded row =20 is a blank:
  // the Subject decodes to "+1 900 5550199", which "1900*" catches in spite of the plus sign and
  // the blanks.
  const std::pair<const char*, const char*> rows[] = {
      {"Subject: 0201234567", ""},
      {"Subject: 1 900 555-0199", "number not allowed: 1900555-0199"},
      {"Subject: =?utf-8?Q?+1=20900=205550199?=", "number not allowed: +19005550199"},
      {"Subject: 0044 20 1234", "number not allowed: 0044201234"},
  };
  for (const auto& [subject, reason] : rows) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(Judge(settings, "Message-ID: <1@x>\r\nFrom: <ann@x.org>\r\n" + std::string(subject) + "\r\n").reason,
              reason);
  }
}

TEST_F(FaxPolicyTest, FaxesPerHourAreATemporaryRefusal) {
  FetchSettings settings;
  settings.MaxFaxesPerSenderPerHour = 2;
  session_.FaxCounts = &counts_;
  // The From address is in mixed case while the count below is added in lower case; both must meet
  // in one count.
  const std::string lines = std::string(kHead) + "From: <Ann@X.org>\r\n";
  EXPECT_EQ(Judge(settings, lines).reason, "");
  // Two counted faxes and the one being judged make three, above the limit of 2.
  counts_.Add("ann@x.org", 2);
  const PolicyVerdict verdict = Judge(settings, lines);
  EXPECT_EQ(verdict.reason, "too many faxes from this sender: 2 in the last hour (at most 2)");
  EXPECT_TRUE(verdict.later);
  // Judging adds nothing to the count: it is still 2, and 2 + 1 just fits a limit of 3.
  settings.MaxFaxesPerSenderPerHour = 3;
  EXPECT_EQ(Judge(settings, lines).reason, "");
}

TEST_F(FaxPolicyTest, AnUnreadableCountRefusesForNow) {
  FetchSettings settings;
  settings.MaxFaxesPerSenderPerHour = 2;
  // The folder is missing, so reading the count throws; JudgeMessage turns that into a refusal for
  // now instead of letting the fax through unlimited.
  pipeline::FaxCounts nowhere(dir_ / "no/such/folder/faxcounts.txt");
  session_.FaxCounts = &nowhere;
  const PolicyVerdict verdict = Judge(settings, std::string(kHead) + "From: <ann@x.org>\r\n");
  // rfind from position 0 tests the prefix only, as the rest is the error's own text.
  EXPECT_EQ(verdict.reason.rfind("fax count not readable: ", 0), 0u) << verdict.reason;
  EXPECT_TRUE(verdict.later);
}

}  // namespace
}  // namespace pm::mailpull
