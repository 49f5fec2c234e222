/*
 * Drives a session object with raw SMTP text through a fake host and checks replies, session
 * state, envelope, log lines and the events handed to message storage. The tests share one path: a
 * connection is built, settings on its host are changed, `Reach` walks it to a starting state by
 * real commands, and `Say` feeds bytes and hands back the replies they caused. Host settings that
 * affect an earlier command have to be made before `Reach`, and recorded logs or events are
 * cleared after it when a test compares whole lists. Hooks on the host let a test act at the
 * moment a reply is sent, the connection closes or TLS starts. The later groups cover data
 * transfer, pipelining, STARTTLS, line limits, NUL bytes and the message size limit.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/dialogue/smtp_session.h"
#include "smtpserver/dialogue/nul_text_for_tests.h"

namespace pm::smtp {

// GoogleTest finds this overload by argument-dependent lookup, so it stands outside the unnamed
// namespace that holds the tests. With it, a failed comparison of two states prints their names.
void PrintTo(SessionState state, std::ostream* out) { *out << StateName(state); }

namespace {

using testing::Connection;
using Replies = std::vector<std::string>;

// Brings a connection to `state` with an authorised sender a@b.example and
// the recipient 1@fax.example.
void Reach(Connection& c, SessionState state) {
  // Registered before the first return, so even a test that starts at Connected can use this
  // sender later. The id 7 counts as authorised because it is not negative.
  c.host.users["a@b.example"] = 7;
  // The states are cumulative: each further one needs the commands of those before it, and the
  // function stops as soon as the wanted one is reached. The replies are not checked here, so a
  // step that goes wrong shows up as a mismatch in the calling test.
  if (state == SessionState::Connected) return;
  c.Say("HELO client.example\r\n");
  if (state == SessionState::Greeted) return;
  c.Say("MAIL FROM:<a@b.example>\r\n");
  if (state == SessionState::MailGiven) return;
  c.Say("RCPT TO:<1@fax.example>\r\n");
  if (state == SessionState::RcptGiven) return;
  c.Say("DATA\r\n");
  if (state == SessionState::DataPhase) return;
  // The lone dot directly after DATA ends an empty message. The content then sees no text line,
  // yet the message is stored and disposed of as usual, which leaves the session in MessageDone.
  c.Say(".\r\n");
}

// `line` is written without its line end, which `CheckCommands` adds. `replies` is compared as a
// whole list, so a missing or an extra reply line fails the row. `after` is given even where the
// state should stay put.
struct CommandRow {
  const char* name;
  SessionState from;
  const char* line;
  Replies replies;
  SessionState after;
};

void CheckCommands(const std::vector<CommandRow>& rows) {
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new connection for each row keeps the rows independent: a row that changes the state or
    // fills the envelope cannot influence the next.
    Connection c;
    Reach(c, row.from);
    EXPECT_EQ(c.Say(std::string(row.line) + "\r\n"), row.replies);
    EXPECT_EQ(c.session().State, row.after);
  }
}

const Replies k250{"250 OK"};
const Replies k502{"502 Command not implemented"};
const Replies k503{"503 Bad sequence of commands"};
const Replies k550{"550 HELO or EHLO required"};
const Replies k500{"500 Unrecognized command"};

TEST(CommandTableTest, BeforeHelo) {
  using S = SessionState;
  // Before a greeting the unknown, the empty and the envelope commands share the 550 answer, while
  // NOOP, RSET, HELP, EXPN, VRFY and QUIT get their own. RSET counts as a greeting here. So do
  // HELO and EHLO without an argument, which move to Greeted although the reply is 501.
  CheckCommands({
      {"NOOP", S::Connected, "NOOP", k250, S::Connected},
      {"an unknown command", S::Connected, "XYZ", k550, S::Connected},
      {"an empty line", S::Connected, "", k550, S::Connected},
      {"RSET greets", S::Connected, "RSET", k250, S::Greeted},
      {"HELP", S::Connected, "HELP", k502, S::Connected},
      {"EXPN", S::Connected, "EXPN list", k502, S::Connected},
      {"VRFY", S::Connected, "vrfy", k502, S::Connected},
      {"MAIL FROM", S::Connected, "MAIL FROM:<a@b.example>", k550, S::Connected},
      {"RCPT TO", S::Connected, "RCPT TO:<1@fax.example>", k550, S::Connected},
      {"DATA", S::Connected, "DATA", k550, S::Connected},
      {"EHLO without argument", S::Connected, "EHLO", {"501 Syntactically invalid EHLO argument(s)"}, S::Greeted},
      {"HELO without argument", S::Connected, "HELO ", {"501 Syntactically invalid HELO argument(s)"}, S::Greeted},
      {"HELO", S::Connected, "helo client.example", {"250 mx.test Hello client.example [192.0.2.7]"}, S::Greeted},
      {"QUIT", S::Connected, "QUIT", {"221 Bye"}, S::Connected},
  });
}

TEST(CommandTableTest, AfterHelo) {
  using S = SessionState;
  // After a greeting, unknown lines get 500 instead of 550, and known commands out of order get
  // 503 with the state unchanged. Verbs match in either letter case, but the text between MAIL and
  // FROM must be exactly one blank and the colon must follow. MessageDone accepts a new MAIL FROM
  // without RSET, whereas DATA and RCPT TO are refused there.
  CheckCommands({
      {"an unknown command", S::Greeted, "XYZ", k500, S::Greeted},
      {"an empty line", S::Greeted, "", k500, S::Greeted},
      {"VRFY without argument", S::Greeted, "VRFY", k502, S::Greeted},
      {"VRFY with argument", S::Greeted, "VRFY a@b.example", k502, S::Greeted},
      {"EXPN with argument", S::Greeted, "EXPN list", k502, S::Greeted},
      {"help in small letters", S::Greeted, "help", k502, S::Greeted},
      {"NOOP", S::Greeted, "noop", k250, S::Greeted},
      {"RCPT TO before MAIL FROM", S::Greeted, "RCPT TO:<1@fax.example>", k503, S::Greeted},
      {"DATA before MAIL FROM", S::Greeted, "DATA", k503, S::Greeted},
      {"DATA before RCPT TO", S::MailGiven, "DATA", k503, S::MailGiven},
      {"two blanks between MAIL and FROM", S::Greeted, "MAIL  FROM:<a@b.example>", k500, S::Greeted},
      {"MAIL FROM without colon", S::Greeted, "MAIL FROM <a@b.example>", k500, S::Greeted},
      {"MAIL FROM", S::Greeted, "mail from:<a@b.example>", {"250 a@b.example OK"}, S::MailGiven},
      {"a second RCPT TO", S::RcptGiven, "RCPT TO:<2@fax.example>", {"250 2@fax.example OK"}, S::RcptGiven},
      {"DATA", S::RcptGiven, "DATA", {"354 End data with <CR><LF>.<CR><LF>"}, S::DataPhase},
      {"RSET in a transaction", S::RcptGiven, "RSET", k250, S::Greeted},
      {"RSET after a message", S::MessageDone, "RSET", k250, S::Greeted},
      {"DATA after a message", S::MessageDone, "DATA", k503, S::MessageDone},
      {"RCPT TO after a message", S::MessageDone, "RCPT TO:<1@fax.example>", k503, S::MessageDone},
      {"MAIL FROM after a message", S::MessageDone, "MAIL FROM:<a@b.example>", {"250 a@b.example OK"},
       S::MailGiven},
      {"HELO in a transaction", S::RcptGiven, "HELO again", {"250 mx.test Hello again [192.0.2.7]"}, S::Greeted},
      {"EHLO without argument in a transaction", S::MailGiven, "EHLO",
       {"501 Syntactically invalid EHLO argument(s)"}, S::Greeted},
      {"QUIT", S::RcptGiven, "quit", {"221 Bye"}, S::RcptGiven},
  });
}

TEST(CommandTableTest, EhloAnnouncesFourLines) {
  Connection c;
  // `Say` returns one element per reply line, so the multi-line answer to EHLO is four strings.
  // The hyphen after 250 marks a line that is followed by another; the last has a blank. The
  // announced size, 31457280, is 30 * 1024 * 1024 and is the same limit that the SIZE parameter
  // and the data tests check.
  EXPECT_EQ(c.Say("EHLO client.example\r\n"), (Replies{"250-mx.test Hello client.example [192.0.2.7]",
                                                       "250-SIZE 31457280", "250-8BITMIME", "250 HELP"}));
  EXPECT_EQ(c.session().State, SessionState::Greeted);
}

TEST(CommandTableTest, HelloTakesTheArgumentAsItCame) {
  Connection c;
  // One blank separates the verb from its argument and the rest is echoed unchanged. With two
  // blanks sent, the second belongs to the argument, hence the two blanks after "Hello". `front()`
  // picks the greeting out of the several EHLO reply lines.
  EXPECT_EQ(c.Say("EHLO  [198.51.100.1] x\r\n").front(), "250-mx.test Hello  [198.51.100.1] x [192.0.2.7]");
}

TEST(CommandTableTest, HeloAndEhloEmptyTheEnvelope) {
  // Both verbs are tried because either one in the middle of a transaction must forget the sender
  // and the recipient that `Reach` put in the envelope.
  for (const char* hello : {"HELO again", "EHLO again"}) {
    SCOPED_TRACE(hello);
    Connection c;
    Reach(c, SessionState::RcptGiven);
    c.Say(std::string(hello) + "\r\n");
    EXPECT_EQ(c.session().Envelope.Sender, "");
    EXPECT_TRUE(c.session().Envelope.Recipients.empty());
  }
}

TEST(CommandTableTest, RsetEmptiesTheEnvelopeOfATransactionOnly) {
  // `disposition_done_after` tells the two cases apart: in an open transaction nothing has been
  // disposed of, so the flag is false after RSET, while after a finished message it was set at the
  // final dot and RSET leaves it set.
  struct Row {
    SessionState from;
    bool disposition_done_after;
  };
  for (const Row& row : {Row{SessionState::MailGiven, false}, Row{SessionState::RcptGiven, false},
                         Row{SessionState::MessageDone, true}}) {
    SCOPED_TRACE(StateName(row.from));
    Connection c;
    Reach(c, row.from);
    c.Say("RSET\r\n");
    EXPECT_EQ(c.session().DispositionDone, row.disposition_done_after);
    // For a finished message the test makes no statement about the envelope; the emptying is
    // checked for the two transaction states.
    if (row.from != SessionState::MessageDone) {
      EXPECT_EQ(c.session().Envelope.Sender, "");
      EXPECT_TRUE(c.session().Envelope.Recipients.empty());
    }
  }
}

TEST(CommandTableTest, RsetBeforeHeloAllowsMailFrom) {
  Connection c;
  c.host.all_users_known = true;
  EXPECT_EQ(c.Say("RSET\r\nMAIL FROM:<a@b.example>\r\n"), (Replies{"250 OK", "250 a@b.example OK"}));
}

TEST(MailFromTest, RepliesAndSender) {
  // `sender` is the address expected in the envelope afterwards. It is the empty string in the
  // rows that refuse the command, since a refused sender must not stay behind, and `after` is
  // Greeted in those same rows.
  struct Row {
    const char* name;
    const char* line;
    Replies replies;
    SessionState after;
    const char* sender;
  };
  // The size limit is inclusive: SIZE=31457280 passes and 31457281 gets 552. A negative,
  // non-numeric or empty SIZE is a syntax error, 501, and not a size refusal. Parameters such as
  // BODY=8BITMIME are accepted without effect, but the two extensions that are not offered are
  // refused with 555. The null sender gets the same 553 as any unlisted address.
  const Row rows[] = {
      {"a known sender", "MAIL FROM:<a@b.example>", {"250 a@b.example OK"}, SessionState::MailGiven, "a@b.example"},
      {"a blank after the colon", "MAIL FROM: <a@b.example>", {"250 a@b.example OK"}, SessionState::MailGiven,
       "a@b.example"},
      {"parameters are ignored", "MAIL FROM:<a@b.example> SIZE=2048 BODY=8BITMIME", {"250 a@b.example OK"},
       SessionState::MailGiven, "a@b.example"},
      {"SIZE at the limit", "MAIL FROM:<a@b.example> SIZE=31457280", {"250 a@b.example OK"},
       SessionState::MailGiven, "a@b.example"},
      {"SIZE above the limit", "MAIL FROM:<a@b.example> SIZE=31457281",
       {"552 Message size exceeds fixed maximum message size"}, SessionState::Greeted, ""},
      {"an unknown sender", "MAIL FROM:<x@y.example>",
       {"553 Requested action not taken: mailbox name not allowed"}, SessionState::Greeted, ""},
      {"the null sender is unknown", "MAIL FROM:<>",
       {"553 Requested action not taken: mailbox name not allowed"}, SessionState::Greeted, ""},
      {"no opening bracket", "MAIL FROM:a@b.example",
       {"501 a@b.example: missing or malformed local part (expected word or \"<\")"}, SessionState::Greeted, ""},
      {"no closing bracket", "MAIL FROM:<a@b.example",
       {"501 <a@b.example: missing or malformed local part (expected word or \">\")"}, SessionState::Greeted, ""},
      {"SIZE negative", "MAIL FROM:<a@b.example> SIZE=-1", {"501 Syntax error in parameters"},
       SessionState::Greeted, ""},
      {"SIZE not a number", "MAIL FROM:<a@b.example> SIZE=abc", {"501 Syntax error in parameters"},
       SessionState::Greeted, ""},
      {"SIZE empty", "MAIL FROM:<a@b.example> SIZE=", {"501 Syntax error in parameters"}, SessionState::Greeted,
       ""},
      // Extensions that are not offered: BDAT would then be refused.
      {"BODY=BINARYMIME", "MAIL FROM:<a@b.example> BODY=BINARYMIME",
       {"555 5.5.4 MAIL FROM parameters not recognized or not implemented"}, SessionState::Greeted, ""},
      {"SMTPUTF8", "MAIL FROM:<a@b.example> SMTPUTF8",
       {"555 5.5.4 MAIL FROM parameters not recognized or not implemented"}, SessionState::Greeted, ""},
      // The sender goes into the task after "/email:".
      {"a slash in the sender", "MAIL FROM:<a/t:666@b.example>", {"501 5.1.7 Bad sender address syntax"},
       SessionState::Greeted, ""},
      {"a slash in its domain", "MAIL FROM:<a@b.example/t:1>", {"501 5.1.7 Bad sender address syntax"},
       SessionState::Greeted, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Reach(c, SessionState::Greeted);
    EXPECT_EQ(c.Say(std::string(row.line) + "\r\n"), row.replies);
    EXPECT_EQ(c.session().State, row.after);
    EXPECT_EQ(c.session().Envelope.Sender, row.sender);
  }
}

TEST(MailFromTest, TheSenderIsCutTo255Characters) {
  Connection c;
  // The made-up address is not in the user list, so without this the test would end in a 553 and
  // never show the cut.
  c.host.all_users_known = true;
  Reach(c, SessionState::Greeted);
  const std::string address(300, 'x');
  // Of the 300 characters sent, the first 255 are kept. The reply quotes the shortened address,
  // not the one received, so the client sees what was stored.
  EXPECT_EQ(c.Say("MAIL FROM:<" + address + ">\r\n"), (Replies{"250 " + address.substr(0, 255) + " OK"}));
  EXPECT_EQ(c.session().Envelope.Sender.size(), 255u);
}

TEST(MailFromTest, StartsAFreshTransaction) {
  Connection c;
  Reach(c, SessionState::MessageDone);
  // Drops the events of the first message, so that the list below holds what the new MAIL FROM
  // caused and nothing earlier.
  c.host.content_events.clear();
  c.Say("MAIL FROM:<nobody@y.example>\r\n");  // refused, yet a new transaction
  EXPECT_EQ(c.host.content_events, (std::vector<std::string>{"reset"}));
  // The flag was set by the message that `Reach` completed. It has to be false again, or the
  // disposition of the next message would be taken as already done.
  EXPECT_FALSE(c.session().DispositionDone);
  EXPECT_TRUE(c.session().Envelope.Recipients.empty());
}

TEST(MailFromTest, AnUnknownSenderIsLoggedForTheOperator) {
  // `language` stands for the host's translated texts, keyed by name. `readable` is the exact line
  // expected in the operator's log.
  struct Row {
    const char* name;
    std::map<std::string, std::string> language;
    std::string readable;
  };
  // The first %s is replaced by the address in angle brackets; a second one stays as literal text,
  // as the translation row shows. A text without %s is logged as it is, so a host that answers a
  // lookup with "?" and the key still gives a log line.
  const Row rows[] = {
      {"built-in text",
       {},
       "\xCF\xEE\xEC\xE5\xF9\xE5\xED\xE8\xE5 \xE7\xE0\xE4\xE0\xED\xE8\xFF \xE2 "
       "\xF0\xE0\xF1\xEF\xE8\xF1\xE0\xED\xE8\xE5 \xEE\xF2\xEA\xEB\xEE\xED\xE5\xED\xEE. "
       "\xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC <x@y.example> \xED\xE5 "
       "\xE0\xE2\xF2\xEE\xF0\xE8\xE7\xEE\xE2\xE0\xED"},
      {"a translation", {{"cErrorNonApprEmail", "User %s is not authorised (%s)"}},
       "User <x@y.example> is not authorised (%s)"},
      {"a key the language file lacks", {{"cErrorNonApprEmail", "?cErrorNonApprEmail"}}, "?cErrorNonApprEmail"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.host.language = row.language;
    Reach(c, SessionState::Greeted);
    c.Say("MAIL FROM:<x@y.example>\r\n");
    // One refusal makes exactly one lookup and writes exactly one readable line, whichever text is
    // used.
    EXPECT_EQ(c.host.lang_lookups, (std::vector<std::string>{"Server/cErrorNonApprEmail"}));
    EXPECT_EQ(c.host.readable_log, (std::vector<std::string>{row.readable}));
    // The refused sender opened no transaction, so a recipient is out of sequence here.
    EXPECT_EQ(c.Say("RCPT TO:<1@fax.example>\r\n"), k503);
  }
}

// `IsSenderAuthorized` is called straight on a host, without a session, to pin its rule. An
// address is authorised when the lookup gives an id of 0 or more; a negative id, an address that
// is not listed and a missing lookup function all mean no.
TEST(MailFromTest, TheUserDirectoryDecides) {
  struct Row {
    const char* name;
    bool library;
    std::optional<int32_t> id;  // none: the address is not listed
    bool authorised;
  };
  const Row rows[] = {
      {"id 0", true, 0, true},
      {"a positive id", true, 12, true},
      {"a negative id", true, -2, false},
      {"not listed", true, std::nullopt, false},
      {"no GetEmailIDByName", false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeHost host;
    host.has_users_library = row.library;
    // The map entry is made only when the row has an id. In the last row the address is listed
    // with id 0, which would pass on its own, so the refusal there can come from nothing but the
    // missing library.
    if (row.id) host.users["a@b.example"] = *row.id;
    EXPECT_EQ(IsSenderAuthorized(host, "a@b.example"), row.authorised);
  }
}

TEST(RcptToTest, RecipientsAndTheFaxDomain) {
  // An empty `fax_domain` means that recipients of any domain are taken. `recipients` is the whole
  // expected list and is empty in the rows that refuse the address.
  struct Row {
    const char* name;
    const char* fax_domain;
    const char* line;
    const char* reply;
    std::vector<std::string> recipients;
  };
  const Row rows[] = {
      {"any domain without FaxDomain", "", "RCPT TO:<5551234@other.example>", "250 5551234@other.example OK",
       {"5551234@other.example"}},
      {"the fax domain", "fax.example", "RCPT TO:<5551234@fax.example>", "250 5551234@fax.example OK",
       {"5551234@fax.example"}},
      {"the fax domain in other letter case", "fax.example", "rcpt to:<5551234@FAX.Example>",
       "250 5551234@FAX.Example OK", {"5551234@FAX.Example"}},
      {"FaxDomain in capitals", "FAX.EXAMPLE", "RCPT TO:<1@fax.example>", "250 1@fax.example OK",
       {"1@fax.example"}},
      {"another domain", "fax.example", "RCPT TO:<5551234@other.example>", "550 Domain invalid", {}},
      {"a subdomain is another domain", "fax.example", "RCPT TO:<1@sub.fax.example>", "550 Domain invalid", {}},
      {"no at sign, equal to FaxDomain", "fax.example", "RCPT TO:<FAX.example>", "250 FAX.example OK",
       {"FAX.example"}},
      {"no at sign, not equal", "fax.example", "RCPT TO:<5551234>", "550 Domain invalid", {}},
      {"the last at sign counts", "fax.example", "RCPT TO:<\"a@b\"@fax.example>", "250 a@b@fax.example OK",
       {"a@b@fax.example"}},
      {"blanks and double quotes removed", "", "RCPT TO: <\"John Smith\" @fax.example>",
       "250 JohnSmith@fax.example OK", {"JohnSmith@fax.example"}},
      {"blanks inside the number", "fax.example", "RCPT TO:<555 12 34@fax.example>", "250 5551234@fax.example OK",
       {"5551234@fax.example"}},
      {"parameters are ignored", "", "RCPT TO:<1@fax.example> NOTIFY=NEVER", "250 1@fax.example OK",
       {"1@fax.example"}},
      {"plus, minus, brackets and dots stay", "fax.example", "RCPT TO:<+7(495)123-45.67@fax.example>",
       "250 +7(495)123-45.67@fax.example OK", {"+7(495)123-45.67@fax.example"}},
      // The address goes into the task after "/t:", where a "/" would start
      // another switch; blanks are taken out before, so they cannot hide one.
      {"a switch after the number", "fax.example", "RCPT TO:<5551234/t:666@fax.example>",
       "501 5.1.3 Bad recipient address syntax", {}},
      {"a blank before the switch", "", "RCPT TO:<\"5551234 /t:666\"@fax.example>",
       "501 5.1.3 Bad recipient address syntax", {}},
      {"a slash alone", "fax.example", "RCPT TO:</@fax.example>", "501 5.1.3 Bad recipient address syntax", {}},
      {"a slash in the domain", "", "RCPT TO:<5551234@fax.example/t:666>", "501 5.1.3 Bad recipient address syntax",
       {}},
      {"a slash in another domain", "fax.example", "RCPT TO:<5/5@other.example>",
       "501 5.1.3 Bad recipient address syntax", {}},
      {"no opening bracket", "", "RCPT TO:1@fax.example",
       "501 1@fax.example: missing or malformed local part (expected word or \"<\")", {}},
      {"no closing bracket", "", "RCPT TO:<1@fax.example",
       "501 <1@fax.example: missing or malformed local part (expected word or \">\")", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.host.fax_domain = row.fax_domain;
    Reach(c, SessionState::MailGiven);
    EXPECT_EQ(c.Say(std::string(row.line) + "\r\n"), (Replies{row.reply}));
    EXPECT_EQ(c.session().Envelope.Recipients, row.recipients);
    // Holds for the refused rows too: a RCPT TO in a transaction moves the state on whether or not
    // its address is accepted. The recipient list, not the state, tells if there is anyone to send
    // to.
    EXPECT_EQ(c.session().State, SessionState::RcptGiven);
  }
}

// No reply carries a CR or a bare LF that came from the client: the argument
// is refused before anything of it is echoed.
TEST(ControlBytesTest, ArgumentsWithControlBytesAreRefused) {
  // `line` is a std::string here, with the control bytes written as escapes. A hex escape runs on
  // for as long as hex digits follow, so the character behind "\x1B" or "\x0b" in these rows must
  // not be one.
  struct Row {
    const char* name;
    SessionState from;
    std::string line;
    SessionState after;
  };
  // The refusal changes the reply but not the step the command takes: HELO and EHLO still lead to
  // Greeted and RCPT TO to RcptGiven, while a refused MAIL FROM leaves Greeted. The check also
  // comes before the bracket check, since "MAIL FROM:a\nb" gets this 501 and not the one about a
  // missing "<".
  const Row rows[] = {
      {"HELO with a bare LF", SessionState::Connected, "HELO a\nb", SessionState::Greeted},
      {"EHLO with a CR", SessionState::Connected, "EHLO a\rb", SessionState::Greeted},
      {"EHLO with a tab", SessionState::Connected, "EHLO a\tb", SessionState::Greeted},
      {"EHLO with DEL", SessionState::Connected, "EHLO a\x7F", SessionState::Greeted},
      {"MAIL FROM with a bare LF", SessionState::Greeted, "MAIL FROM:<a@b.example\n250 x>", SessionState::Greeted},
      {"MAIL FROM with a CR after the address", SessionState::Greeted, "MAIL FROM:<a@b.example> \r",
       SessionState::Greeted},
      {"MAIL FROM without brackets but with a LF", SessionState::Greeted, "MAIL FROM:a\nb", SessionState::Greeted},
      {"RCPT TO with CR and LF in quotes", SessionState::MailGiven,
       "RCPT TO:<5551234@fax\r\"\n354 End data with <CR><LF>.<CR><LF>>", SessionState::RcptGiven},
      {"RCPT TO with an escape", SessionState::MailGiven, "RCPT TO:<1@fax\x1B[2J>", SessionState::RcptGiven},
      // Found by the fuzz target of the session (fuzz/smtp_session_fuzz.cpp).
      {"fuzz: an empty MAIL FROM and a bare LF", SessionState::Greeted, "mail from:\nBDAT 1", SessionState::Greeted},
      {"fuzz: RCPT TO with a vertical tab", SessionState::MailGiven, "RCPT TO:<555\x0b/t:9@fax>",
       SessionState::RcptGiven},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Reach(c, row.from);
    EXPECT_EQ(c.Say(row.line + "\r\n"), (Replies{"501 Syntax error in parameters"}));
    EXPECT_EQ(c.host.sent, "");  // nothing after the one reply line
    EXPECT_EQ(c.session().State, row.after);
    EXPECT_TRUE(c.session().Envelope.Recipients.empty());
  }
}

TEST(ControlBytesTest, ARefusedRecipientLeavesTheTransactionAsItWas) {
  Connection c;
  Reach(c, SessionState::RcptGiven);
  // The first recipient came from `Reach`. Refusing a later one must neither remove it nor touch
  // the sender, so the client can go on with the transaction.
  EXPECT_EQ(c.Say("RCPT TO:<2@fax.example\n>\r\n"), (Replies{"501 Syntax error in parameters"}));
  EXPECT_EQ(c.session().Envelope.Recipients, (std::vector<std::string>{"1@fax.example"}));
  EXPECT_EQ(c.session().Envelope.Sender, "a@b.example");
}

TEST(RcptToTest, RecipientsAreKeptInOrderWithDuplicates) {
  Connection c;
  Reach(c, SessionState::MailGiven);
  // No fax domain is set, so the short domain "f" passes. The second 2@f is not merged with the
  // first, and the order of arrival is kept.
  c.Say("RCPT TO:<2@f>\r\nRCPT TO:<1@f>\r\nRCPT TO:<2@f>\r\n");
  EXPECT_EQ(c.session().Envelope.Recipients, (std::vector<std::string>{"2@f", "1@f", "2@f"}));
}

TEST(RcptToTest, DataAfterARefusedRecipient) {
  Connection c;
  c.host.fax_domain = "fax.example";
  Reach(c, SessionState::MailGiven);
  // The refused recipient has already moved the state to RcptGiven, so DATA is answered with 354
  // although the recipient list is empty.
  EXPECT_EQ(c.Say("RCPT TO:<1@other.example>\r\nDATA\r\n"),
            (Replies{"550 Domain invalid", "354 End data with <CR><LF>.<CR><LF>"}));
  EXPECT_EQ(c.session().State, SessionState::DataPhase);
}

TEST(DataTest, LinesReachTheContentWithoutTheirTransparencyDot) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  c.host.content_events.clear();
  // A leading dot is taken off each data line that is not the end line: ".." becomes ".", "..text"
  // becomes ".text", ".x" becomes "x" and a dot with a blank becomes a single blank. That last
  // line does not end the message because something follows its dot. DATA and QUIT are plain text
  // in this phase, so one 250 answers the whole piece.
  EXPECT_EQ(c.Say("Subject: x\r\n\r\n..\r\n..text\r\n.x\r\n. \r\nDATA\r\nQUIT\r\n.\r\n"), k250);
  // The empty line between header and body is passed on as a line as well. The store comes after
  // the last text line and the disposition after the store.
  EXPECT_EQ(c.host.content_events,
            (std::vector<std::string>{"line:Subject: x", "line:", "line:.", "line:.text", "line:x", "line: ",
                                      "line:DATA", "line:QUIT", "store", "dispose:a@b.example:1@fax.example"}));
  EXPECT_EQ(c.session().State, SessionState::MessageDone);
  EXPECT_TRUE(c.session().DispositionDone);
}

TEST(DataTest, LogLinesWithAndWithoutFullLogging) {
  for (bool full_logging : {false, true}) {
    SCOPED_TRACE(full_logging ? "FullLogging on" : "FullLogging off");
    Connection c;
    c.host.full_logging = full_logging;
    Reach(c, SessionState::RcptGiven);
    // Clears what the connection and the commands up to RCPT TO have logged, since the comparison
    // below is over the complete log.
    c.host.log.clear();
    c.Say("DATA\r\nline one\r\n.\r\n");
    std::vector<std::string> expected{"> DATA", "< 354 End data with <CR><LF>.<CR><LF>", "Starting data transfer"};
    // Text lines and the final dot are logged only with full logging, and they belong between the
    // start and the finish lines. The expected log therefore has five entries without it and seven
    // with it.
    if (full_logging) expected.insert(expected.end(), {"> line one", "> ."});
    expected.insert(expected.end(), {"Finish data transfer", "< 250 OK"});
    EXPECT_EQ(c.host.log, expected);
  }
}

// 250 only once the message is stored; the error e-mail (the disposition)
// after the reply.
TEST(DataTest, TheMessageIsStoredBeforeTheReplyAndDisposedOfAfterIt) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  std::vector<std::string> events_at_reply;
  // Takes a copy of the events at the moment the reply goes out. If the disposition ran first, the
  // copy would end in "dispose" rather than "store".
  c.host.after_send = [&c, &events_at_reply] { events_at_reply = c.host.content_events; };
  c.Say(".\r\n");
  EXPECT_EQ(events_at_reply.back(), "store");
  EXPECT_EQ(c.host.content_events.back(), "dispose:a@b.example:1@fax.example");
}

TEST(DataTest, AMessageThatCannotBeStoredGets451AndNoDisposition) {
  // Storing can fail by a negative answer or by an exception, and the client must see the same 451
  // for both.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "StoreMessage throws" : "StoreMessage fails");
    Connection c;
    Reach(c, SessionState::DataPhase);
    // The two settings are opposites, so each pass tests one kind of failure alone.
    c.host.store_fails = !throws;
    c.host.store_throws = throws;
    c.host.content_events.clear();
    // The NOOP behind the dot shows that neither failure ends the connection or the handling of
    // the same piece.
    EXPECT_EQ(c.Say(".\r\nNOOP\r\n"), (Replies{"451 Requested action aborted: local error in processing", "250 OK"}));
    EXPECT_EQ(c.host.content_events, (std::vector<std::string>{"store"}));
    // The flag is set although no disposition ran. It keeps the end of the session from starting
    // one for a message that was never stored.
    EXPECT_TRUE(c.session().DispositionDone);
    EXPECT_EQ(c.session().State, SessionState::MessageDone);
    if (throws) {
      EXPECT_EQ(c.host.LogLinesStartingWith("Message not stored: "),
                (std::vector<std::string>{"Message not stored: out of memory"}));
    }
    // Nothing more at the end of the connection either.
    EndSession(c.session());
    EXPECT_EQ(c.host.content_events, (std::vector<std::string>{"store"}));
  }
}

// A store off the program's thread: the reply to "." and every line that
// came behind it wait for its answer, and then go out in order.
TEST(DataTest, LinesBehindAStoreInTheBackgroundWaitForItsAnswer) {
  // `events` is the list after the answer to the store has arrived. A failed store has no
  // disposition, but the lines held behind it are answered either way.
  struct Row {
    const char* name;
    bool fails;
    Replies replies;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"stored", false, {"250 OK", "250 OK", "221 Bye"}, {"store", "dispose:a@b.example:1@fax.example"}},
      {"not stored", true, {"451 Requested action aborted: local error in processing", "250 OK", "221 Bye"}, {"store"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Reach(c, SessionState::DataPhase);
    c.host.store_in_background = true;
    c.host.store_fails = row.fails;
    c.host.content_events.clear();
    // Three lines arrive and none is answered. Answering NOOP at once would put its 250 where the
    // client expects the reply to its message.
    EXPECT_EQ(c.Say(".\r\nNOOP\r\nQUIT\r\n"), Replies{});
    EXPECT_TRUE(c.session().StoreWaiting);
    EXPECT_EQ(c.host.content_events, std::vector<std::string>{});
    // More lines while it waits: held too.
    EXPECT_EQ(c.Say(""), Replies{});
    // Lets the fake carry out the waiting store and report its result to the session, which then
    // also works through the lines it had held.
    EXPECT_TRUE(c.host.RunStores());
    EXPECT_EQ(c.host.TakeReplies(), row.replies);
    EXPECT_EQ(c.host.content_events, row.events);
    // The held QUIT was really executed after the answer, and it closed the connection once.
    EXPECT_EQ(c.host.close_calls, 1);
  }
}

// The disconnect event answers a store that was still under way: the reply
// goes nowhere, the disposition runs, nothing more is read.
TEST(DataTest, AStoreAnsweredAfterTheConnectionEndedIsStillDisposedOf) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  c.host.store_in_background = true;
  c.Say(".\r\nQUIT\r\n");
  // The connection is marked lost before the store answers, as when the client goes away in the
  // meantime. From here a reply can no longer be delivered.
  c.host.connected = false;
  // The count of reads of held lines is noted before the answer, so that the comparison below
  // shows that the waiting QUIT was left unread.
  const int reads = c.host.held_line_reads;
  StoreAnswered(c.session(), true);
  EXPECT_EQ(c.host.held_line_reads, reads);
  // The attempt to reply leaves one log line, with the undelivered reply in brackets. There is no
  // such line for QUIT.
  EXPECT_EQ(c.host.LogLinesStartingWith("SendCommand: Socket not connected"),
            (std::vector<std::string>{"SendCommand: Socket not connected (< 250 OK)"}));
  EXPECT_EQ(c.host.content_events.back(), "dispose:a@b.example:1@fax.example");
  EXPECT_TRUE(c.session().DispositionDone);
}

TEST(DataTest, AFailedDispositionIsLoggedAndTheNextCommandsAnswered) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  c.host.dispose_throws = true;
  // The 250 went out before the disposition ran, so the exception cannot change that reply. It is
  // caught and logged, and the commands of the same piece are still handled.
  EXPECT_EQ(c.Say(".\r\nNOOP\r\nQUIT\r\n"), (Replies{"250 OK", "250 OK", "221 Bye"}));
  EXPECT_EQ(c.host.LogLinesStartingWith("OnClientRead: "),
            (std::vector<std::string>{"OnClientRead: task file cannot be written"}));
  // Set despite the exception, which marks the message as dealt with.
  EXPECT_TRUE(c.session().DispositionDone);
}

TEST(DataTest, ALongDataLineIsHandedOnWhole) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  c.host.content_events.clear();
  const std::string line(100000, 'h');
  // 1460 bytes at a time make 69 pieces, 68 full ones and a last one of 720 bytes; `substr` stops
  // at the end of the string. None contains a line end, so the session has to put the line
  // together itself.
  for (std::size_t at = 0; at < line.size(); at += 1460) c.Say(line.substr(at, 1460));
  // A line is handed on when its CR LF arrives, not in parts.
  EXPECT_TRUE(c.host.content_events.empty());
  EXPECT_EQ(c.Say("\r\n.\r\n"), k250);
  EXPECT_EQ(c.host.content_events.front(), "line:<100000 bytes>");
  // Length alone does not get a data line refused, as it does a command line; it is passed on
  // whole and noted in the log.
  EXPECT_EQ(c.host.LogLinesStartingWith("Long data line"),
            (std::vector<std::string>{"Long data line of 100000 bytes"}));
}

TEST(PipeliningTest, CommandsOfOnePieceAreAnsweredInOrder) {
  Connection c;
  c.host.all_users_known = true;
  // The two senders are not in the user list, hence `all_users_known`. The text line "body" has no
  // reply of its own, and EHLO has four, which makes thirteen reply lines for eleven lines sent.
  // The second MAIL FROM starts a new transaction right after the first message.
  EXPECT_EQ(c.Say("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@f>\r\nRCPT TO:<2@f>\r\nDATA\r\nbody\r\n.\r\n"
                  "MAIL FROM:<c@d>\r\nRSET\r\nNOOP\r\nQUIT\r\n"),
            (Replies{"250-mx.test Hello c [192.0.2.7]", "250-SIZE 31457280", "250-8BITMIME", "250 HELP",
                     "250 a@b OK", "250 1@f OK", "250 2@f OK", "354 End data with <CR><LF>.<CR><LF>", "250 OK",
                     "250 c@d OK", "250 OK", "250 OK", "221 Bye"}));
  EXPECT_EQ(c.host.close_calls, 1);
}

TEST(PipeliningTest, ACommandOverPiecesIsAnsweredWhenItsLineEndComes) {
  Connection c;
  // The first three pieces complete no line, not even the one that brings the CR. The fourth
  // starts with the LF that ends the first NOOP, contains a second one whole and leaves "NO"
  // behind, so it yields two replies; the fifth completes that rest and yields one.
  const std::vector<std::string> pieces = {"NO", "OP", "\r", "\nNOOP\r\nNO", "OP\r\n"};
  std::vector<Replies> replies;
  for (const std::string& piece : pieces) replies.push_back(c.Say(piece));
  EXPECT_EQ(replies, (std::vector<Replies>{{}, {}, {}, {"250 OK", "250 OK"}, {"250 OK"}}));
}

TEST(PipeliningTest, NothingIsHandledAfterQuit) {
  Connection c;
  // The NOOP arrived in the same piece as QUIT, but the session stops reading once it has closed
  // the connection.
  EXPECT_EQ(c.Say("QUIT\r\nNOOP\r\n"), (Replies{"221 Bye"}));
  EXPECT_EQ(c.host.close_calls, 1);
}

TEST(PipeliningTest, QuitMayReleaseTheSessionWhileClosing) {
  // As the server's connection does: Close() runs the disconnect event,
  // which releases the record.
  Connection c;
  // The hook destroys the session record while the session is still inside its call to close. The
  // session must therefore not touch the record after that call, not even to look for the NOOP
  // left behind QUIT.
  c.host.on_close = [&c] {
    EndSession(c.session());
    c.owned().reset();
  };
  EXPECT_EQ(c.Say("NOOP\r\nQUIT\r\nNOOP\r\n"), (Replies{"250 OK", "221 Bye"}));
  EXPECT_EQ(c.owned(), nullptr);
}

TEST(PipeliningTest, ALostConnectionEndsTheReadEvent) {
  Connection c;
  // The first reply is sent and the connection is then gone. The second NOOP is already in the
  // buffer, but the session has to notice the loss and leave it unanswered.
  c.host.after_send = [&c] { c.host.connected = false; };
  EXPECT_EQ(c.Say("NOOP\r\nNOOP\r\n"), k250);
}

// --- STARTTLS (RFC 3207) -------------------------------------------------------

const Replies kEhloWithTls{"250-mx.test Hello c [192.0.2.7]", "250-SIZE 31457280", "250-8BITMIME", "250-STARTTLS",
                           "250 HELP"};
// Differs from the list above by the STARTTLS line alone. It is expected both where TLS is not
// offered and where it is already in force.
const Replies kEhloWithoutTls{"250-mx.test Hello c [192.0.2.7]", "250-SIZE 31457280", "250-8BITMIME", "250 HELP"};
const Replies kReady{"220 2.0.0 Ready to start TLS"};
const Replies k530{"530 5.7.0 Must issue a STARTTLS command first"};

// A connection whose host offers TLS; `require` sets RequireTls.
struct TlsConnection : Connection {
  // The STARTTLS tests use senders that are not listed, so each address is accepted here and a
  // refused MAIL FROM points to the TLS rules or the state.
  explicit TlsConnection(bool require = false) {
    host.tls_offered = true;
    host.require_tls = require;
    host.all_users_known = true;
  }
};

TEST(StartTlsTest, WithoutACertificateNothingChanges) {
  Connection c;
  EXPECT_EQ(c.Say("EHLO c\r\n"), kEhloWithoutTls);
  // Where TLS is not offered, STARTTLS is treated like any unknown command: 500 after the greeting
  // and 550 before it. The second connection below is needed for the latter, as the first has
  // already been greeted.
  EXPECT_EQ(c.Say("STARTTLS\r\n"), k500);
  EXPECT_EQ(c.host.start_tls_calls, 0);
  Connection fresh;
  EXPECT_EQ(fresh.Say("STARTTLS\r\n"), k550);
}

TEST(StartTlsTest, EhloListsItUntilTlsIsInForce) {
  TlsConnection c;
  EXPECT_EQ(c.Say("EHLO c\r\n"), kEhloWithTls);
  EXPECT_EQ(c.Say("STARTTLS\r\n"), kReady);
  EXPECT_EQ(c.host.start_tls_calls, 1);
  EXPECT_EQ(c.Say("EHLO c\r\n"), kEhloWithoutTls);
}

TEST(StartTlsTest, Refusals) {
  using S = SessionState;
  // These rows must refuse the command without side effects, so the state stays as it was and the
  // host is never asked to start TLS.
  struct Row {
    const char* name;
    S from;
    const char* line;
    Replies replies;
    S after;
  };
  // A parameter makes the command invalid, and inside an open transaction it is out of sequence.
  // Before a greeting the general 550 wins, as it does for other commands.
  const Row rows[] = {
      {"before EHLO", S::Connected, "STARTTLS", k550, S::Connected},
      {"with an argument", S::Greeted, "STARTTLS now", {"501 5.5.4 Syntax error (no parameters allowed)"},
       S::Greeted},
      {"after MAIL FROM", S::MailGiven, "STARTTLS", k503, S::MailGiven},
      {"after RCPT TO", S::RcptGiven, "STARTTLS", k503, S::RcptGiven},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsConnection c;
    Reach(c, row.from);
    EXPECT_EQ(c.Say(std::string(row.line) + "\r\n"), row.replies);
    EXPECT_EQ(c.session().State, row.after);
    EXPECT_EQ(c.host.start_tls_calls, 0);
  }
}

TEST(StartTlsTest, ASecondStartTlsIsRefused) {
  TlsConnection c;
  // The second EHLO goes in a separate `Say`, because bytes that arrive behind STARTTLS in the
  // same piece are dropped.
  c.Say("EHLO c\r\nSTARTTLS\r\n");
  // `back()` is the answer to STARTTLS, after the lines of EHLO. While TLS is active the command
  // gets its own 503 text and not the 500 it would get if it were unknown.
  EXPECT_EQ(c.Say("EHLO c\r\nSTARTTLS\r\n").back(), "503 5.5.1 TLS already active");
  EXPECT_EQ(c.host.start_tls_calls, 1);
}

TEST(StartTlsTest, TheSessionStartsAgain) {
  TlsConnection c;
  // After a finished message STARTTLS is allowed again, unlike between MAIL FROM and the end of
  // the data.
  Reach(c, SessionState::MessageDone);
  EXPECT_EQ(c.Say("STARTTLS\r\n"), kReady);
  EXPECT_EQ(c.session().State, SessionState::Connected);
  EXPECT_TRUE(c.session().Envelope.Sender.empty());
  EXPECT_TRUE(c.session().Envelope.Recipients.empty());
  // The greeting given before TLS no longer counts. The client has to send EHLO again before MAIL
  // FROM is accepted.
  EXPECT_EQ(c.Say("MAIL FROM:<a@b.example>\r\n"), k550);
  EXPECT_EQ(c.Say("EHLO c\r\nMAIL FROM:<a@b.example>\r\n").back(), "250 a@b.example OK");
}

// CVE-2011-0411 and its kind: commands pipelined in the clear behind
// STARTTLS, in the same piece or in an unfinished line, must not be taken
// as sent under TLS.
TEST(StartTlsTest, WhatCameInTheClearAfterTheCommandIsDropped) {
  TlsConnection c;
  c.Say("EHLO c\r\n");
  // The dropped bytes add up to the 30 in the log: "RSET" with CR LF is 6, the MAIL FROM line is
  // 20 and the unfinished "RCPT" is 4.
  EXPECT_EQ(c.Say("STARTTLS\r\nRSET\r\nMAIL FROM:<evil@x>\r\nRCPT"), kReady);
  EXPECT_EQ(c.host.LogLinesStartingWith("STARTTLS:"),
            (std::vector<std::string>{"STARTTLS: 30 bytes received in the clear after the command, dropped"}));
  // The dropped commands do not appear as received lines either, which shows that they were
  // discarded unread rather than handled without a reply.
  EXPECT_EQ(c.host.LogLinesStartingWith("> "), (std::vector<std::string>{"> EHLO c", "> STARTTLS"}));
  // The first bytes under TLS start a line of their own.
  EXPECT_EQ(c.Say(" TO:<1@f>\r\n"), k550);
  EXPECT_TRUE(c.session().Envelope.Sender.empty());
}

TEST(StartTlsTest, StartingTlsIsTheLastActAndMayCloseTheConnection) {
  // A handshake that fails at once closes the connection inside StartTls,
  // and the disconnect event releases the record.
  TlsConnection c;
  // As with QUIT, the record is gone when the call into the host returns, so the session may not
  // use it after starting TLS.
  c.host.on_start_tls = [&c] {
    c.host.connected = false;
    EndSession(c.session());
    c.owned().reset();
  };
  // The 220 had been sent before TLS was started, so it is still expected. The NOOP behind it gets
  // nothing.
  Replies expected = kEhloWithTls;
  expected.push_back(kReady.front());
  EXPECT_EQ(c.Say("EHLO c\r\nSTARTTLS\r\nNOOP\r\n"), expected);
  EXPECT_EQ(c.owned(), nullptr);
}

TEST(StartTlsTest, AFailedReplyStartsNoTls) {
  TlsConnection c;
  c.Say("EHLO c\r\n");
  // Set after EHLO, so that the 220 is the reply that fails. A client that never got it does not
  // begin a handshake, and the session must not wait for one or regard TLS as active.
  c.host.send_fails = true;
  c.Say("STARTTLS\r\n");
  EXPECT_EQ(c.host.start_tls_calls, 0);
  EXPECT_FALSE(c.session().Tls);
}

TEST(RequireTlsTest, MailFromWaitsForTls) {
  TlsConnection c(/*require=*/true);
  c.Say("EHLO c\r\n");
  // Requiring TLS blocks the start of a transaction, not the greeting. RCPT TO then gets the
  // ordinary 503, because no sender was accepted.
  EXPECT_EQ(c.Say("MAIL FROM:<a@b.example>\r\n"), k530);
  EXPECT_EQ(c.Say("RCPT TO:<1@fax.example>\r\n"), k503);
  EXPECT_EQ(c.Say("STARTTLS\r\n"), kReady);
  EXPECT_EQ(c.Say("EHLO c\r\nMAIL FROM:<a@b.example>\r\n").back(), "250 a@b.example OK");
}

TEST(RequireTlsTest, WithoutACertificateEveryMailFromIsRefused) {
  Connection c;
  // Set on a plain connection, since `TlsConnection` would offer TLS as well. With TLS required
  // but not offered, MAIL FROM is refused and STARTTLS is unknown, so no mail gets in.
  c.host.require_tls = true;
  c.host.all_users_known = true;
  c.Say("EHLO c\r\n");
  EXPECT_EQ(c.Say("MAIL FROM:<a@b.example>\r\n"), k530);
  EXPECT_EQ(c.Say("STARTTLS\r\n"), k500);
}

TEST(ReceiveTest, AnOverLongCommandLineIsAnsweredOnce) {
  // `pieces` is fed one element at a time and the replies are gathered over all of them, so an
  // answer repeated per piece would show as an extra element.
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::string long_line(9000, 'L');
  // The middle row passes the limit in its second piece, 5000 + 4000 bytes, and then splits CR
  // from LF. The rest of the line up to its LF has to be skipped, so that no part of it is taken
  // as a command and the NOOP behind it is still found.
  const Row rows[] = {
      {"in one piece", {long_line + "\r\nNOOP\r\n"}},
      {"over pieces", {long_line.substr(0, 5000), long_line.substr(5000), "\r", "\nNOOP\r\n"}},
      {"just over the limit", {std::string(8189, 'L') + "\r\nNOOP\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Replies replies;
    for (const std::string& piece : row.pieces)
      for (std::string& reply : c.Say(piece)) replies.push_back(std::move(reply));
    EXPECT_EQ(replies, (Replies{"500 Line too long", "250 OK"}));
    EXPECT_EQ(c.host.LogLinesStartingWith("Receive Error"),
              (std::vector<std::string>{"Receive Error, line too long (more than 8188 bytes), dropped"}));
    EXPECT_EQ(c.session().State, SessionState::Connected);
  }
}

TEST(ReceiveTest, ACommandLineAtTheLimitIsACommand) {
  Connection c;
  // "HELO " is 5 bytes, and with 8183 more the line is exactly 8188 bytes without its CR LF, the
  // longest that is still a command. One byte more is refused in the test above.
  EXPECT_EQ(c.Say("HELO " + std::string(8183, 'h') + "\r\n").size(), 1u);
  EXPECT_EQ(c.session().State, SessionState::Greeted);
}


// Takes a view with its length, so it counts past a NUL. A plain character pointer would end at
// the first one and always give 0.
std::size_t NulCount(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')); }

const Replies kNulInCommand{"500 5.5.2 Syntax error, NUL in command"};

// Read past its NUL, a command would be another than the one a relay in
// front of the server saw ("RC~PT TO:<77~7@fax>" was taken as a recipient).
TEST(NulTest, ACommandWithANulIsRefusedAndChangesNothing) {
  using S = SessionState;
  // `line` marks each NUL with "~", which `WithNul` turns into the real byte, because a C string
  // cannot carry it. `logged` has a default, so most rows leave it out.
  struct Row {
    const char* name;
    SessionState from;
    const char* line;
    const char* logged = nullptr;  // none: the line as it came
  };
  // The NUL is looked for before the verb and the state: HELO and MAIL FROM before the greeting
  // get this 500 and not their usual answers, and a QUIT with a NUL does not close. The AUTH row
  // is logged with asterisks in place of its argument, so that credentials do not reach the log.
  const Row rows[] = {
      {"HELO before the greeting", S::Connected, "HE~LO client.example"},
      {"MAIL FROM before the greeting", S::Connected, "MAIL FROM:<a@b.example>~"},
      {"EHLO", S::Greeted, "EHLO client~.example"},
      {"MAIL FROM", S::Greeted, "MAIL FROM:<a~@b.example>"},
      {"RCPT TO with a NUL in the verb", S::MailGiven, "RC~PT TO:<77~7@fax.example>"},
      {"RCPT TO", S::RcptGiven, "RCPT TO:<77~7@fax.example>"},
      {"DATA", S::RcptGiven, "DA~TA"},
      {"RSET", S::RcptGiven, "RSET~"},
      {"NOOP", S::Greeted, "~NOOP"},
      {"QUIT", S::Greeted, "QUIT~"},
      {"AUTH with an initial response", S::Greeted, "AUTH PLAIN ~", "AUTH PLAIN ****"},
      {"a lone NUL", S::Greeted, "~"},
      {"a command after the message", S::MessageDone, "~."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Reach(c, row.from);
    // A copy, not a reference, since it has to hold the envelope as it was before the command.
    const pipeline::SmtpEnvelope before = c.session().Envelope;
    c.host.log.clear();
    const std::string line = WithNul(row.line);
    EXPECT_EQ(c.Say(line + "\r\n"), kNulInCommand);
    EXPECT_EQ(c.session().State, row.from);
    EXPECT_EQ(c.session().Envelope.Sender, before.Sender);
    EXPECT_EQ(c.session().Envelope.Recipients, before.Recipients);
    const std::string logged = row.logged ? row.logged : line;
    EXPECT_EQ(c.host.log, (std::vector<std::string>{"> " + logged, "< 500 5.5.2 Syntax error, NUL in command"}));
    EXPECT_EQ(c.host.close_calls, 0);
    // The refusal costs the client that one line; the connection stays usable.
    EXPECT_EQ(c.Say("NOOP\r\n"), k250);
  }
}

// The forms that ended the data while NUL bytes were dropped, and the bare
// line ends: none ends it, so the "second message" behind them is message
// text, its NUL bytes with it, and one message is stored.
TEST(NulTest, OnlyCrLfDotCrLfEndsTheData) {
  // Were the data ended early, these lines would be run as commands and start a second message to
  // another recipient. They contain CR LF line ends, so they also become ordinary text lines of
  // the first message.
  const std::string smuggled = "MAIL FROM:<evil@x.example>\r\nRCPT TO:<666@fax.example>\r\nDATA\r\nsecond\r\n";
  const struct {
    const char* name;
    const char* end;  // what stands between the first text and the smuggled commands
  } rows[] = {
      {"CR LF, NUL, dot, CR LF", "\r\n~.\r\n"},   {"CR LF, dot, NUL, CR LF", "\r\n.~\r\n"},
      {"CR NUL LF, dot, CR NUL LF", "\r~\n.\r~\n"}, {"CR LF, dot, CR NUL LF", "\r\n.\r~\n"},
      {"bare LF, dot, bare LF", "\n.\n"},           {"bare CR, dot, bare CR", "\r.\r"},
      {"bare LF, dot, CR LF", "\n.\r\n"},          {"CR LF, dot, bare LF", "\r\n.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Reach(c, SessionState::DataPhase);
    c.host.content_events.clear();
    // The text up to the disputed end is converted and the commands are appended in the same
    // piece, just as a pipelining client would send them.
    const std::string sent = WithNul(std::string("first") + row.end) + smuggled;
    // No reply at all is the main evidence: had the end been accepted, there would be a 250 for
    // the message and more for the commands behind it.
    EXPECT_EQ(c.Say(sent), Replies{});
    EXPECT_EQ(c.session().State, SessionState::DataPhase);
    EXPECT_EQ(c.Say(".\r\n"), k250);
    const std::vector<std::string>& events = c.host.content_events;
    EXPECT_EQ(std::count(events.begin(), events.end(), "store"), 1);
    EXPECT_EQ(events.back(), "dispose:a@b.example:1@fax.example");
    std::size_t nul_in_content = 0;
    for (const std::string& event : events) nul_in_content += NulCount(event);
    // Counts over all recorded events, so that a NUL dropped or added anywhere on the way to the
    // content is noticed.
    EXPECT_EQ(nul_in_content, NulCount(sent));
  }
}

TEST(NulTest, NoLineSaysThatBytesWereDropped) {
  Connection c;
  // Needed for the data line to be logged at all. The check at the end then shows that it is
  // logged with its NUL in place.
  c.host.full_logging = true;
  Reach(c, SessionState::DataPhase);
  c.Say(WithNul("a~b\r\n.\r\nNO~OP\r\n"));
  EXPECT_EQ(c.host.LogLinesStartingWith("Receive Error"), std::vector<std::string>{});
  EXPECT_EQ(c.host.LogLinesStartingWith("> a"), (std::vector<std::string>{WithNul("> a~b")}));
}

TEST(ReceiveTest, CommandsAreLoggedAsReceived) {
  Connection c;
  c.host.log.clear();
  c.Say("NOOP\r\n");
  EXPECT_EQ(c.host.log, (std::vector<std::string>{"> NOOP", "< 250 OK"}));
}

// --- the message size limit ------------------------------------------------

// Data of `lines` lines of `length` bytes each (before transparency), then
// the end-of-data line; returns the replies of that line.
Replies SendData(Connection& c, std::size_t lines, std::size_t length, bool stuffed) {
  // `length` includes the leading dot of a stuffed line. With 1023, a dot and 1022 letters are
  // sent, and 1022 bytes count after the dot is removed.
  std::string line = stuffed ? "." + std::string(length - 1, 'd') : std::string(length, 'd');
  line += "\r\n";
  std::string chunk;
  for (std::size_t i = 0; i < lines; ++i) {
    chunk += line;
    // Sends the text in pieces of a little over 60000 bytes, which keeps 30 MB from being built as
    // one string. With lines of 1024 bytes including CR LF, a piece goes out after 59 lines, at
    // 60416 bytes.
    if (chunk.size() > 60000) {
      // No reply may come in the middle of the data, even after the limit is passed; the refusal
      // has to wait for the end line.
      EXPECT_EQ(c.Say(chunk), Replies{});
      chunk.clear();
    }
  }
  return c.Say(chunk + ".\r\n");
}

const Replies k552{"552 Message size exceeds fixed maximum message size"};

TEST(MessageSizeTest, DataUpToTheLimitIsAccepted) {
  struct Row {
    const char* name;
    std::size_t lines;
    std::size_t length;
    bool stuffed;
    Replies reply;
  };
  // 30720 lines of 1022 bytes and CR LF are the limit exactly.
  const Row rows[] = {
      {"exactly the limit", 30720, 1022, false, k250},
      {"a transparency dot is not counted", 30720, 1023, true, k250},
      {"one line more", 30721, 1022, false, k552},
      {"one byte more in each line", 30720, 1023, false, k552},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    Reach(c, SessionState::DataPhase);
    c.host.content_events.clear();
    EXPECT_EQ(SendData(c, row.lines, row.length, row.stuffed), row.reply);
    const std::string last = c.host.content_events.back();
    if (row.reply == k250) {
      EXPECT_EQ(last, "dispose:a@b.example:1@fax.example");
      // One event for each line, then the store and the disposition. This shows that no line was
      // lost or split at the borders between pieces.
      EXPECT_EQ(c.host.content_events.size(), row.lines + 2);
    } else {
      // The refused message ends in an abort, in place of a store and a disposition.
      EXPECT_EQ(last, "abort");
      EXPECT_EQ(c.host.LogLinesStartingWith("Message size"),
                (std::vector<std::string>{"Message size exceeds 31457280 bytes, data not decoded"}));
    }
    EXPECT_TRUE(c.session().DispositionDone);
  }
}

TEST(MessageSizeTest, OneLineOverTheLimitIsNotHeld) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  c.host.content_events.clear();
  const std::string piece(1 << 20, 'x');
  // Forty pieces of 1048576 bytes are 41943040 in a single line without an end. Thirty of them are
  // the limit, so the next one passes it.
  for (int i = 0; i < 40; ++i) c.Say(piece);
  // The receive buffer may hold no more than one piece at the end. Without this bound, a line that
  // never ends would grow in memory for as long as the client sends.
  EXPECT_LE(c.session().Receive.held(), 1u << 20);
  EXPECT_EQ(c.Say("\r\n.\r\n"), k552);
  // The line was never complete within the limit, so no part of it was handed on as a line.
  EXPECT_EQ(c.host.content_events, (std::vector<std::string>{"abort"}));
}

TEST(MessageSizeTest, TheConnectionGoesOnAfterARefusedMessage) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  SendData(c, 30721, 1022, false);
  // The new message is small and accepted, so the byte count and the refusal belong to one message
  // and not to the connection.
  EXPECT_EQ(c.Say("MAIL FROM:<a@b.example>\r\nRCPT TO:<1@f>\r\nDATA\r\nsmall\r\n.\r\n"),
            (Replies{"250 a@b.example OK", "250 1@f OK", "354 End data with <CR><LF>.<CR><LF>", "250 OK"}));
  EXPECT_EQ(c.host.content_events.back(), "dispose:a@b.example:1@f");
}

TEST(MessageSizeTest, ARefusedMessageIsNotDisposedOfAtDisconnect) {
  Connection c;
  Reach(c, SessionState::DataPhase);
  c.Say(std::string(1 << 20, 'x') + "\r\n");
  // With the line before the loop this makes 31 lines of 1048578 bytes, and the limit is already
  // passed with the thirtieth. The end line is not sent, so the session is still in the data when
  // the connection ends.
  for (int i = 0; i < 30; ++i) c.Say(std::string(1 << 20, 'x') + "\r\n");
  // Cleared after the data, so that the list below holds what the end of the session does: it
  // aborts the content and disposes of nothing.
  c.host.content_events.clear();
  EndSession(c.session());
  EXPECT_EQ(c.host.content_events, (std::vector<std::string>{"abort"}));
}

}  // namespace
}  // namespace pm::smtp
