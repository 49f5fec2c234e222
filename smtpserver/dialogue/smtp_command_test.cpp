/*
 * Pins down the command line parser with tables of input and expected result, one test for each
 * group of related functions. Each loop names its row through SCOPED_TRACE, so a failure shows the
 * input that caused it, and EXPECT checks let the remaining rows run. The tests need no session or
 * network, as the functions work on text alone.
 */
#include "smtpserver/dialogue/smtp_command.h"

#include <limits>

#include <gtest/gtest.h>

namespace pm::smtp {
namespace {

// Both functions run on the same line because they must agree on where it splits: at the first
// blank, or at the first colon after a leading "mail" or "rcpt". The colon inside "<a:b@c>"
// therefore stays in the argument, and "MAILX" splits at its blank like other commands.
TEST(SplitCommandTest, CommandAndArgument) {
  struct Row {
    const char* line;
    const char* command;
    const char* argument;
  };
  const Row rows[] = {
      {"HELO client.example", "HELO", "client.example"},
      {"QUIT", "QUIT", ""},
      {"NOOP ", "NOOP", ""},
      {"EHLO  two blanks", "EHLO", " two blanks"},
      {"VRFY a b:c", "VRFY", "a b:c"},
      {"", "", ""},
      {" HELO x", "", "HELO x"},
      {"MAIL FROM:<a@b.example>", "MAIL FROM", "<a@b.example>"},
      {"mail from:<a@b.example> SIZE=100", "mail from", "<a@b.example> SIZE=100"},
      {"RCPT TO: <fax@c.example>", "RCPT TO", " <fax@c.example>"},
      {"MAIL  FROM:<a@b>", "MAIL  FROM", "<a@b>"},
      {"MAIL FROM <a@b>", "", ""},
      {"MAIL FROM:", "MAIL FROM", ""},
      {"MAIL FROM:<a:b@c>", "MAIL FROM", "<a:b@c>"},
      {"MAIL:<a@b>", "MAIL:<a@b>", ""},
      {"MAIL", "", ""},
      {"RcPt To:x", "RcPt To", "x"},
      {"MAILX FROM:<a@b>", "MAILX", "FROM:<a@b>"},
      {"DATA now", "DATA", "now"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(SplitCommand(row.line), row.command);
    EXPECT_EQ(CommandArgument(row.line), row.argument);
  }
}

// In "x<a>y<b>" the first "<" is at 1 and the first ">" at 3, which leaves "a"; the second pair is
// ignored. ">a<" passes the check although its address is empty.
TEST(BracketsTest, CheckAndAddress) {
  struct Row {
    const char* argument;
    BracketCheck check;
    const char* address;  // for kOk
  };
  const Row rows[] = {
      {"<a@b.example>", BracketCheck::kOk, "a@b.example"},
      {" <a@b.example> SIZE=100 BODY=8BITMIME", BracketCheck::kOk, "a@b.example"},
      {"<>", BracketCheck::kOk, ""},
      {"x<a>y<b>", BracketCheck::kOk, "a"},
      {">a<", BracketCheck::kOk, ""},
      {"a@b.example", BracketCheck::kNoOpening, ""},
      {"", BracketCheck::kNoOpening, ""},
      {"a@b>", BracketCheck::kNoOpening, ""},
      {"<a@b", BracketCheck::kNoClosing, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    EXPECT_EQ(CheckBrackets(row.argument), row.check);
    // BracketedAddress is meant for arguments that passed the check, so the address column of the
    // other rows is not compared.
    if (row.check == BracketCheck::kOk) {
      EXPECT_EQ(BracketedAddress(row.argument), row.address);
    }
  }
}

// The quoted character is the bracket that is missing, and the argument is echoed unchanged.
TEST(BracketsTest, Replies) {
  EXPECT_EQ(BracketReply(BracketCheck::kNoOpening, "a@b"),
            "501 a@b: missing or malformed local part (expected word or \"<\")");
  EXPECT_EQ(BracketReply(BracketCheck::kNoClosing, "<a@b"),
            "501 <a@b: missing or malformed local part (expected word or \">\")");
}

// The size limit is not applied here: 31457281 is a plain number like 31457280, and refusing it is
// left to the MAIL FROM handler. Text before the first ">" is not searched, so "<SIZE=12@b>" has
// no size. In "SIZE= 12" the blank ends the parameter, which leaves no digits and makes it
// malformed.
TEST(SizeParameterTest, ValueAfterTheAddress) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  using Kind = SizeValue::Kind;
  struct Row {
    const char* argument;
    Kind kind;
    uint64_t size;
  };
  const Row rows[] = {
      {"<a@b> SIZE=31457280", Kind::kNumber, 31457280},
      {"<a@b> size=31457281", Kind::kNumber, 31457281},
      {"<a@b> BODY=8BITMIME SIZE=12", Kind::kNumber, 12},
      {"<a@b>  SIZE=7", Kind::kNumber, 7},
      {"<a@b>SIZE=7", Kind::kNumber, 7},
      {"<a@b> SIZE=0", Kind::kNumber, 0},
      {"<a@b> SIZE=99999999999999999999999", Kind::kNumber, kMax},
      {"<a@b>", Kind::kAbsent, 0},
      {"<a@b> XSIZE=12", Kind::kAbsent, 0},
      {"<SIZE=12@b>", Kind::kAbsent, 0},
      {"SIZE=12", Kind::kAbsent, 0},
      {"<a@b> SIZE=", Kind::kMalformed, 0},
      {"<a@b> SIZE=12k", Kind::kMalformed, 0},
      {"<a@b> SIZE=-1", Kind::kMalformed, 0},
      {"<a@b> SIZE=abc", Kind::kMalformed, 0},
      {"<a@b> SIZE=+12", Kind::kMalformed, 0},
      {"<a@b> SIZE= 12", Kind::kMalformed, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    const SizeValue size = SizeParameter(row.argument);
    EXPECT_EQ(size.kind, row.kind);
    // Absent and malformed sizes must report 0; for "12k" the 12 already read must not leak out.
    EXPECT_EQ(size.value, row.size);
  }
}

// The result is the first offending parameter as written, so "RET=HDRS ENVID=x" gives "RET=HDRS".
// AUTH= is the one keyword whose answer depends on `auth_offered`.
TEST(MailParameterTest, OnlySizeAndTheTwoBodyValuesAreKnown) {
  struct Row {
    const char* argument;
    bool auth_offered;
    const char* unknown;  // empty: every parameter known
  };
  const Row rows[] = {
      {"<a@b>", false, ""},
      {"<a@b> SIZE=12 BODY=8BITMIME", false, ""},
      {"<a@b> size=12 body=7bit", false, ""},
      {"<a@b>  BODY=8bitmime  ", false, ""},
      {"<a@b> SIZE=abc", false, ""},  // known; its value is refused with 501
      {"<a@b> BODY=BINARYMIME", false, "BODY=BINARYMIME"},
      {"<a@b> BODY=", false, "BODY="},
      {"<a@b> SIZE=12 SMTPUTF8", false, "SMTPUTF8"},
      {"<a@b> XSIZE=12", false, "XSIZE=12"},
      {"<a@b> RET=HDRS ENVID=x", false, "RET=HDRS"},
      {"<a@b> AUTH=<>", false, "AUTH=<>"},
      {"<a@b> AUTH=<> SIZE=1", true, ""},
      {"<a@b>SIZE=7", false, ""},
      {"<SMTPUTF8@b>", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    EXPECT_EQ(UnknownMailParameter(row.argument, row.auth_offered), row.unknown);
  }
}

TEST(ControlByteTest, EveryByteBelowBlankAndDelete) {
  EXPECT_FALSE(HasControlByte("<a@b.example> SIZE=12"));
  // Bytes from 0x80 on must pass, which guards the comparison against sign extension.
  EXPECT_FALSE(HasControlByte("\x80\xFF\xE9"));
  EXPECT_FALSE(HasControlByte(""));
  for (int byte = 1; byte < 0x20; ++byte) {
    SCOPED_TRACE(byte);
    EXPECT_TRUE(HasControlByte(std::string("<a@b") + static_cast<char>(byte) + ">"));
  }
  EXPECT_TRUE(HasControlByte("a\x7F"));
  // The length is given because a view made from the bare literal would stop at the NUL and hold
  // only "a".
  EXPECT_TRUE(HasControlByte(std::string_view("a\0b", 3)));
}

// The quoted at sign survives cleaning, so the domain has to come from the last one. A bare number
// such as "5551234" is its own domain, while "fax@" has an empty one.
TEST(RecipientTest, CleanedAndItsDomain) {
  struct Row {
    const char* address;
    const char* clean;
    const char* domain;
  };
  const Row rows[] = {
      {"fax@c.example", "fax@c.example", "c.example"},
      {" \"John Smith\" @c.example", "JohnSmith@c.example", "c.example"},
      {"\"a@b\"@c.example", "a@b@c.example", "c.example"},
      {"5551234", "5551234", "5551234"},
      {"", "", ""},
      {"fax@", "fax@", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    // Kept in a named string because RecipientDomain returns a view into it.
    const std::string clean = CleanRecipient(row.address);
    EXPECT_EQ(clean, row.clean);
    EXPECT_EQ(RecipientDomain(clean), row.domain);
  }
}

}  // namespace
}  // namespace pm::smtp
