#include "mailpull/header_scan.h"

#include <gtest/gtest.h>

#include "mailpull/fake_pop3_connection.h"

namespace pm::mailpull {
namespace {

TEST(SplitLinesTest, EveryLineEndCounts) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Row> rows = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"lone LF and lone CR", "a\nb\rc", {"a", "b", "c"}},
      {"empty lines kept", "a\r\n\r\nb", {"a", "", "b"}},
      {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
      {"empty text", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SplitLines(row.text), row.lines);
  }
}

TEST(UnfoldHeaderTest, JoinsContinuationLinesWithoutBlanks) {
  struct Row {
    const char* name;
    std::vector<std::string_view> lines;
    std::size_t start;
    std::string joined;
    std::size_t last;
  };
  const std::vector<Row> rows = {
      {"no continuation", {"Subject: a", "From: b"}, 0, "Subject: a", 0},
      {"space and tab", {"Subject: fax", "  to 123 ", "\tnow", "X: y"}, 0, "Subject: faxto 123now", 2},
      {"empty line ends it", {"Subject: a", "", " b"}, 0, "Subject: a", 0},
      {"last line", {"X: y", "Subject: a"}, 1, "Subject: a", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t index = row.start;
    EXPECT_EQ(UnfoldHeader(row.lines, index), row.joined);
    EXPECT_EQ(index, row.last);
  }
}

TEST(ScanHeadersTest, FindsTheThreeHeaders) {
  struct Row {
    const char* name;
    std::string reply;
    MessageHeaders expected;
    bool complete;
  };
  const std::string top = "+OK headers follow\r\n";
  const std::vector<Row> rows = {
      {"display name and brackets",
       top + "Message-ID: <1@x>\r\nFrom: Ann Lee <ann@x.org>\r\nSubject:  +49 30 1234 \r\n\r\n.\r\n",
       {"1@x", "ann@x.org", "+49 30 1234"}, true},
      {"bare address gives no sender",
       top + "Message-ID: <1@x>\r\nFrom: ann@x.org\r\nSubject: 123\r\n\r\n.\r\n", {"1@x", "", "123"}, false},
      {"folded Message-ID", top + "Message-ID:\r\n <1@x>\r\nFrom: <a@b>\r\nSubject: s\r\n\r\n.\r\n",
       {"1@x", "a@b", "s"}, true},
      {"folded subject joined without blank",
       top + "Subject: 030\r\n 1234\r\nFrom: <a@b>\r\nMessage-Id: <m>\r\n\r\n.\r\n", {"m", "a@b", "0301234"}, true},
      {"names in any case", top + "MESSAGE-ID: <m>\r\nfRoM: <a@b>\r\nSUBJECT: s\r\n.\r\n", {"m", "a@b", "s"}, true},
      {"blank before colon or indented name is no header",
       top + "Message-ID : <m>\r\n From: <a@b>\r\nSubject: s\r\n.\r\n", {"", "", "s"}, false},
      {"scan stops after three matches",
       top + "Subject: one\r\nFrom: <a@b>\r\nSubject: two\r\nMessage-ID: <m>\r\n\r\n.\r\n", {"", "a@b", "two"}, false},
      {"later value wins", top + "From: <first@b>\r\nFrom: <second@b>\r\nMessage-ID: <m>\r\nSubject: s\r\n.\r\n",
       {"m", "second@b", ""}, false},
      {"closing bracket first", top + "Message-ID: >m<\r\nFrom: <a@b>\r\nSubject: s\r\n.\r\n", {"", "a@b", "s"}, false},
      {"empty subject", top + "Message-ID: <m>\r\nFrom: <a@b>\r\nSubject:\r\n.\r\n", {"m", "a@b", ""}, false},
      {"status line and end line match nothing", "+OK from: <x@y>\r\n.\r\n", {"", "", ""}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageHeaders headers{"stale", "stale", "stale"};
    EXPECT_EQ(ScanHeaders(row.reply, headers), row.complete);
    EXPECT_EQ(headers.MessageId, row.expected.MessageId);
    EXPECT_EQ(headers.From, row.expected.From);
    EXPECT_EQ(headers.Subject, row.expected.Subject);
  }
}

// The task carries the decoded Subject after "/t:" and the sender after
// "/email:"; a "/" there, encoded or hidden behind blanks and control
// bytes, would start a switch of the sender's choosing.
TEST(SwitchValueFaultTest, ASlashInTheNumberOrSenderIsAReason) {
  struct Row {
    const char* name;
    const char* subject;
    const char* from;
    const char* fault;
  };
  const Row rows[] = {
      {"a number", "123", "ann@x.org", ""},
      {"blanks and signs", "+7 (495) 123-45-67", "ann@x.org", ""},
      {"an encoded number", "=?utf-8?Q?+7_495_1234567?=", "ann@x.org", ""},
      {"control bytes and slashes, encoded", "=?utf-8?Q?5551234=0B/t:666=0C/t:777=09x=7F?=", "ann@x.org",
       "fax number in Subject holds \"/\": 5551234/t:666/t:777x"},
      {"an encoded slash", "=?utf-8?Q?555=2Ft:1?=", "ann@x.org", "fax number in Subject holds \"/\": 555/t:1"},
      {"a slash in base64", "=?utf-8?B?NTU1L3Q6MQ==?=", "ann@x.org", "fax number in Subject holds \"/\": 555/t:1"},
      {"a blank before the switch", "5551234 /t:666", "ann@x.org",
       "fax number in Subject holds \"/\": 5551234/t:666"},
      {"a slash in the sender", "123", "ann/t:666@x.org", "sender address holds \"/\": ann/t:666@x.org"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageHeaders headers{"1@x", row.from, row.subject};
    EXPECT_EQ(SwitchValueFault(headers), row.fault);
  }
}

int32_t PM_HOSTAPI KnownOnlyAnn(const char* address) { return std::string(address) == "ann@x.org" ? 4 : -1; }
int32_t PM_HOSTAPI FirstUser(const char*) { return 0; }

TEST(CheckSenderTest, SignOfTheLibraryAnswerDecides) {
  struct Row {
    const char* name;
    hostlibs::GetEmailIDByNameFn fn;
    const char* address;
    bool authorized;
  };
  const Row rows[] = {
      {"known", KnownOnlyAnn, "ann@x.org", true},
      {"unknown", KnownOnlyAnn, "bob@x.org", false},
      {"index 0 is a user", FirstUser, "any@x.org", true},
      {"entry point absent", nullptr, "ann@x.org", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::MemoryLog log;
    EXPECT_EQ(CheckSender(row.address, row.fn, log), row.authorized);
    EXPECT_EQ(log.text(), row.authorized ? "# Sender authorized\r\n" : "# Sender not authorized\r\n");
  }
}

}  // namespace
}  // namespace pm::mailpull
