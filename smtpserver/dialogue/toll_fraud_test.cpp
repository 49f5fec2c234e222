/*
 * Drives whole SMTP dialogues through a Connection to check the recipient rules, the hourly fax
 * limit and the sender check. Host fields set the rules and counts, ReadyForRecipients brings the
 * dialogue past MAIL FROM, and Say returns the replies to what it was given. Replies show what the
 * client is told, while content events, log lines and fax counts show what became of the message.
 * The order of the dialogue matters: recipients are judged one by one at RCPT TO, the sender at
 * the final dot, and faxes are counted only once the message is stored.
 */
#include "smtpserver/dialogue/toll_fraud.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp {
namespace {

using testing::Connection;
using Replies = std::vector<std::string>;

// A known sender a@b.example, greeted and past MAIL FROM.
void ReadyForRecipients(Connection& c) {
  c.host.users["a@b.example"] = 7;
  c.Say("EHLO client.example\r\n");
  c.Say("MAIL FROM:<a@b.example>\r\n");
}

bool Has(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(TollFraudTest, RefusedNumbersAreLeftOutOfTheTask) {
  struct Row {
    const char* name;
    const char* allowed;
    const char* denied;
    const char* recipient;
    const char* reply;
  };
  // Patterns are separated by commas, and one ending in a star matches the start of a number.
  // Dashes do not count: 1-900-555-0199 falls under 1900*, though the reply repeats the address as
  // it was written. In the last row 0044201234567 matches both 0* and 00*, and the deny list
  // decides.
  const Row rows[] = {
      {"no rules", "", "", "19005550199@fax.example", "250 19005550199@fax.example OK"},
      {"denied", "", "1900*,00*", "19005550199@fax.example", "550 5.7.1 <19005550199@fax.example>: number not allowed"},
      {"denied, written with dashes", "", "1900*", "1-900-555-0199@fax.example",
       "550 5.7.1 <1-900-555-0199@fax.example>: number not allowed"},
      {"the domain holds no number", "", "1900*", "5550199@1900.example", "250 5550199@1900.example OK"},
      {"outside the allow list", "0*", "", "19005550199@fax.example",
       "550 5.7.1 <19005550199@fax.example>: number not allowed"},
      {"inside the allow list", "0*", "00*", "0201234567@fax.example", "250 0201234567@fax.example OK"},
      {"deny wins", "0*", "00*", "0044201234567@fax.example",
       "550 5.7.1 <0044201234567@fax.example>: number not allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.host.allowed_numbers = row.allowed;
    c.host.denied_numbers = row.denied;
    ReadyForRecipients(c);
    EXPECT_EQ(c.Say("RCPT TO:<" + std::string(row.recipient) + ">\r\n"), Replies{row.reply});
    // The message still goes to the recipients that are allowed.
    c.Say("RCPT TO:<0201234567@fax.example>\r\nDATA\r\n.\r\n");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // reply begins with 550.
    const bool refused = std::string(row.reply).rfind("550", 0) == 0;
    // The event lists the accepted recipients in the order they were given. The second recipient,
    // 0201234567, passes the rules of every row. In the "inside the allow list" row it is the same
    // address as the first and is expected twice: duplicates are not merged.
    EXPECT_EQ(c.host.content_events.back(),
              refused ? "dispose:a@b.example:0201234567@fax.example"
                      : "dispose:a@b.example:" + std::string(row.recipient) + ",0201234567@fax.example");
  }
}

TEST(TollFraudTest, FaxesPerSenderAndHour) {
  Connection c;
  c.host.max_faxes_per_hour = 3;
  // One fax is already counted, so the first recipient makes 2, the second 3, which just fits, and
  // the third 4, which is refused.
  c.host.fax_counts["a@b.example"] = 1;
  ReadyForRecipients(c);
  const std::string full = "452 4.7.1 <3@fax.example>: too many faxes from this sender, try again later";
  EXPECT_EQ(c.Say("RCPT TO:<1@fax.example>\r\nRCPT TO:<2@fax.example>\r\nRCPT TO:<3@fax.example>\r\n"),
            (Replies{"250 1@fax.example OK", "250 2@fax.example OK", full}));
  EXPECT_EQ(c.host.LogLinesStartingWith("Sender "),
            Replies{"Sender a@b.example has had 1 faxes in the last hour, at most 3"});
  // A refused recipient does not end the transaction; the message is stored for the two accepted
  // ones.
  EXPECT_EQ(c.Say("DATA\r\n.\r\n"), (Replies{"354 End data with <CR><LF>.<CR><LF>", "250 OK"}));
  EXPECT_EQ(c.host.fax_counts["a@b.example"], 3) << "one fax per recipient of the stored message";
  c.Say("MAIL FROM:<a@b.example>\r\n");
  // The count is now 1 + 2 = 3, so even the first recipient of a new transaction would make 4.
  EXPECT_EQ(c.Say("RCPT TO:<1@fax.example>\r\n"),
            Replies{"452 4.7.1 <1@fax.example>: too many faxes from this sender, try again later"});
}

TEST(TollFraudTest, AMessageNotStoredIsNotCounted) {
  Connection c;
  c.host.max_faxes_per_hour = 3;
  c.host.store_fails = true;
  ReadyForRecipients(c);
  c.Say("RCPT TO:<1@fax.example>\r\nDATA\r\n");
  EXPECT_EQ(c.Say(".\r\n"), Replies{"451 Requested action aborted: local error in processing"});
  // No count was set for this sender beforehand, so 0 means that the failed store added nothing.
  EXPECT_EQ(c.host.fax_counts["a@b.example"], 0);
}

TEST(TollFraudTest, AnUnreadableCountRefusesForNow) {
  Connection c;
  c.host.max_faxes_per_hour = 3;
  c.host.fax_counts_unreadable = true;
  ReadyForRecipients(c);
  EXPECT_EQ(c.Say("RCPT TO:<1@fax.example>\r\n"),
            Replies{"452 4.7.1 <1@fax.example>: too many faxes from this sender, try again later"});
  c.host.max_faxes_per_hour = 0;  // no limit: the count is not asked
  // Same transaction, and the count is still unreadable: the limit is read anew at each RCPT TO,
  // so a changed setting takes effect at once.
  EXPECT_EQ(c.Say("RCPT TO:<1@fax.example>\r\n"), Replies{"250 1@fax.example OK"});
}

TEST(TollFraudTest, TheReceivingServerMustVouchForTheSender) {
  struct Row {
    const char* name;
    const char* trusted;
    std::string header;  // data lines up to the empty line, CR LF each
    bool stored;
  };
  const Row rows[] = {
      {"off: a forged sender is stored as before", "",
       "From: <a@b.example>\r\nAuthentication-Results: mx.example.net; spf=fail; dkim=none; dmarc=fail\r\n", true},
      {"vouched for", "mx.example.net",
       "Authentication-Results: mx.example.net;\r\n dmarc=pass header.from=b.example\r\nFrom: A <a@b.example>\r\n",
       true},
      {"the forged sender", "mx.example.net",
       "From: <a@b.example>\r\nAuthentication-Results: mx.example.net; spf=fail; dkim=none; dmarc=fail\r\n", false},
      {"no field", "mx.example.net", "From: <a@b.example>\r\n", false},
      {"another server's pass", "mx.example.net",
       "From: <a@b.example>\r\nAuthentication-Results: relay.evil.example; dmarc=pass header.from=b.example\r\n",
       false},
      {"a pass for the From of another domain", "mx.example.net",
       "From: <m@evil.example>\r\nAuthentication-Results: mx.example.net; dmarc=pass header.from=evil.example\r\n",
       false},
      {"a field in the body counts for nothing", "mx.example.net",
       "From: <a@b.example>\r\n\r\nAuthentication-Results: mx.example.net; dmarc=pass header.from=b.example\r\n",
       false},
      {"a transparency dot is removed first", "mx.example.net",
       "From: <a@b.example>\r\n..Authentication-Results: x\r\nAuthentication-Results: mx.example.net; dkim=pass "
       "header.d=mail.b.example\r\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.host.trusted_authserv_id = row.trusted;
    // The limit is there to switch counting on; with 0 nothing would be counted and the check for
    // 1 below would fail.
    c.host.max_faxes_per_hour = 10;
    ReadyForRecipients(c);
    c.Say("RCPT TO:<1@fax.example>\r\nDATA\r\n");
    // The added line end closes the header. In the row with a field in the body, the header text
    // already holds an empty line, so the field comes after the end of the header.
    const Replies replies = c.Say(row.header + "\r\nbody\r\n.\r\n");
    EXPECT_EQ(replies, Replies{row.stored ? "250 OK" : "550 5.7.1 Sender not authenticated"});
    EXPECT_EQ(Has(c.host.content_events, "store"), row.stored);
    EXPECT_EQ(Has(c.host.content_events, "abort"), !row.stored);
    EXPECT_EQ(c.host.fax_counts["a@b.example"], row.stored ? 1 : 0);
    if (!row.stored) {
      EXPECT_EQ(c.host.LogLinesStartingWith("Sender "),
                Replies{"Sender a@b.example not authenticated by mx.example.net, message refused"});
    }
    // Nothing of a refused message is disposed of, not at the end either.
    EndSession(c.session());
    // A stored message is disposed of once, at its final dot; EndSession must not add a second
    // time.
    EXPECT_EQ(std::count_if(c.host.content_events.begin(), c.host.content_events.end(),
                            [](const std::string& e) { return e.rfind("dispose:", 0) == 0; }),
              row.stored ? 1 : 0);
  }
}

TEST(TollFraudTest, EveryTransactionIsJudgedOnItsOwnHeader) {
  Connection c;
  c.host.trusted_authserv_id = "mx.example.net";
  ReadyForRecipients(c);
  c.Say("RCPT TO:<1@fax.example>\r\nDATA\r\n");
  EXPECT_EQ(c.Say("From: <a@b.example>\r\nAuthentication-Results: mx.example.net; dmarc=pass\r\n\r\n.\r\n"),
            Replies{"250 OK"});
  c.Say("MAIL FROM:<a@b.example>\r\nRCPT TO:<1@fax.example>\r\nDATA\r\n");
  // This message has no Authentication-Results field. Were the fields of the first message kept,
  // its pass would let this one through.
  EXPECT_EQ(c.Say("From: <a@b.example>\r\n\r\n.\r\n"), Replies{"550 5.7.1 Sender not authenticated"});
}

}  // namespace
}  // namespace pm::smtp
