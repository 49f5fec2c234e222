/*
 * Plays whole IMAP fetch runs against a scripted server held in memory. A test fills the server's
 * folder, adjusts the settings and calls FetchImapMessages; what the client sends is cut into
 * lines, recorded and answered on the spot. The result is then judged from four places: the
 * commands the server recorded, the log, the messages the walks received, and the memory of
 * handled messages. Each run starts from nothing but the session and the settings, so a later run
 * is played by calling again with the same session.Memory, often against a fresh server.
 */
#include "mailpull/imap_fetch.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "mailpull/message_memory.h"
#include "mailpull/pop3_dialogue.h"
#include "pipeline/fax_counts.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

using testing::Event;
using testing::MemoryLog;
using testing::Piece;
using testing::RecordingWalks;
using testing::ScriptedConnection;

// The sender check's lookup: 0 for a known address, -1 for any other. The comparison is exact, so
// the run must pass the bare address without display name or angle brackets.
int32_t PM_HOSTAPI OnlyAnn(const char* address) { return std::string(address) == "ann@x.org" ? 0 : -1; }

// One message of the server's folder. Tests build it as {uid, headers, body}, so the order of the
// fields matters. The headers must end with their blank line, because the body literal is just
// headers + body.
struct Mail {
  int64_t uid;
  std::string headers;
  std::string body;       // "X-Saved" makes the walk report a saved file
  int64_t announced = -1;  // RFC822.SIZE; -1: the true size
};

// The error e-mails a run sends, as "sender|files".
class ImapErrorMails : public ErrorMailSender {
 public:
  void SendErrorMail(const std::string& sender, const std::string& disallowed_files) override {
    mails.push_back(sender + "|" + disallowed_files);
  }
  std::vector<std::string> mails;
};

// A message that passes the header checks unless `from` is changed: it has a Message-ID, a number
// as its subject and a known sender. The UID is part of the Message-ID, so Fax(10) gives "<10@x>"
// and messages stay distinct.
Mail Fax(int64_t uid, const std::string& from = "Ann <ann@x.org>") {
  return {uid, "Message-ID: <" + std::to_string(uid) + "@x>\r\nFrom: " + from + "\r\nSubject: 123\r\n\r\n",
          "X-Saved\r\n"};
}

// A small IMAP server: one folder, the commands mailpull sends, each answer
// a table row away. Commands are kept without their tags.
class ImapServer : public ScriptedConnection {
 public:
  // The position gives the sequence number, counted from 1, and is independent of the UID: with
  // UIDs 5, 6 and 9, UID 9 is message 3. Commands do not change this list, so a deleted or moved
  // message is still listed in the next run.
  std::vector<Mail> mails;
  // SASL-IR lets the client put its login response on the AUTHENTICATE line, so with these
  // defaults a login is one command and needs no continuation.
  std::string capabilities = "IMAP4rev1 SASL-IR AUTH=PLAIN UIDPLUS MOVE";
  // First half of the ids in the memory: UID 5 is remembered as "7.5". Changing it plays a folder
  // that was made anew.
  std::string uid_validity = "7";
  bool close_in_body = false;
  // 0 matches no message, since the client drops UIDs below 1 from the listing.
  int64_t close_in_body_of = 0;  // the UID whose body fetch is closed, as close_in_body does for all
  // The key is the whole command without its tag. The value "+" is special: it sends a
  // continuation request instead of a completion.
  std::map<std::string, std::string> overrides;  // command -> completion text
  // In the order received. A line that answers a continuation is kept with a "+" in front, to tell
  // it from a command.
  std::vector<std::string> commands;

 protected:
  // Bytes may arrive in pieces of any size: they gather in pending_, and only lines complete with
  // CR LF are taken out and answered. The rest waits for the next call.
  void OnSend(std::string_view bytes) override {
    pending_.append(bytes);
    for (std::size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      const std::size_t blank = line.find(' ');
      // After a continuation request the next line is the client's answer and carries no tag, so
      // it must not be parsed as a command. It is met with a refusal under the tag saved from the
      // AUTHENTICATE command, and normal parsing resumes.
      if (awaiting_) {
        commands.push_back("+" + line);
        Queue({Piece(awaiting_tag_ + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")});
        awaiting_ = false;
        continue;
      }
      const std::string tag = line.substr(0, blank);
      const std::string command = blank == std::string::npos ? "" : line.substr(blank + 1);
      commands.push_back(command);
      Answer(tag, command);
    }
  }

 private:
  // The size told in the listing, which a test can set apart from the length of the literal to
  // play a server that announces wrongly.
  std::string Size(const Mail& m) const {
    return std::to_string(m.announced >= 0 ? m.announced : static_cast<int64_t>((m.headers + m.body).size()));
  }
  // Sets *number only when the UID is found. The pointer leads into `mails` and holds until that
  // vector changes.
  const Mail* Find(int64_t uid, int* number) const {
    for (std::size_t i = 0; i < mails.size(); ++i)
      if (mails[i].uid == uid) {
        *number = static_cast<int>(i + 1);
        return &mails[i];
      }
    return nullptr;
  }
  // Overrides are looked up first, so that a test can refuse any single command, even one that has
  // its own answer below. A command matched by nothing gets a plain OK.
  void Answer(const std::string& tag, const std::string& command) {
    // The untagged lines go before the tagged completion, since the client takes the completion as
    // the end of the command and then reads what was collected until there.
    auto ok = [&](const std::string& untagged) { Queue({Piece(untagged + tag + " OK done\r\n")}); };
    if (const auto o = overrides.find(command); o != overrides.end()) {
      if (o->second == "+") {
        awaiting_ = true;
        awaiting_tag_ = tag;
        Queue({Piece("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n")});
        return;
      }
      Queue({Piece(tag + " " + o->second + "\r\n")});
      return;
    }
    if (command == "CAPABILITY") return ok("* CAPABILITY " + capabilities + "\r\n");
    // The EXISTS count decides whether the client lists at all: with an empty folder it goes from
    // SELECT straight to the end of the run.
    if (command.rfind("SELECT ", 0) == 0)
      return ok("* " + std::to_string(mails.size()) + " EXISTS\r\n* OK [UIDVALIDITY " + uid_validity + "] ok\r\n");
    if (command == "UID FETCH 1:* (UID RFC822.SIZE)") {
      std::string list;
      for (std::size_t i = 0; i < mails.size(); ++i)
        list += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(mails[i].uid) + " RFC822.SIZE " +
                Size(mails[i]) + ")\r\n";
      return ok(list);
    }
    const std::string header_tail = " (BODY.PEEK[HEADER])";
    if (command.rfind("UID FETCH ", 0) == 0 && command.size() > header_tail.size() &&
        command.compare(command.size() - header_tail.size(), header_tail.size(), header_tail) == 0) {
      std::string list;
      // 10 is the length of "UID FETCH ", so "UID FETCH 5,6 (BODY.PEEK[HEADER])" leaves "5,6",
      // which is then split at the commas.
      std::stringstream set(command.substr(10, command.size() - 10 - header_tail.size()));
      for (std::string item; std::getline(set, item, ',');) {
        int number = 0;
        // A UID that is not in the folder gets no line while the command still succeeds; the
        // client then takes that message as gone.
        if (const Mail* m = Find(std::stoll(item), &number))
          list += "* " + std::to_string(number) + " FETCH (UID " + item + " BODY[HEADER] {" +
                  std::to_string(m->headers.size()) + "}\r\n" + m->headers + ")\r\n";
      }
      return ok(list);
    }
    int number = 0;
    long long uid = 0;
    // sscanf returns 1 as soon as the number is read, whatever follows it. Building the command
    // again from the number and comparing makes sure the rest matches too.
    if (std::sscanf(command.c_str(), "UID FETCH %lld (BODY.PEEK[])", &uid) == 1 &&
        command == "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])") {
      const Mail* m = Find(uid, &number);
      // OK without a literal, as for a message that left the folder between its headers and its
      // body.
      if (!m) return ok("");
      const std::string literal = m->headers + m->body;
      const std::string head = "* " + std::to_string(number) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
                               std::to_string(literal.size()) + "}\r\n";
      if (close_in_body || close_in_body_of == uid) {
        // The braces promise the full length but only half of it comes before the close, so the
        // client is still inside the literal when the connection ends and its command throws.
        Queue({Piece(head + literal.substr(0, literal.size() / 2)), testing::Close()});
        return;
      }
      return ok(head + literal + ")\r\n");
    }
    ok("");  // LOGIN, AUTHENTICATE, STORE, MOVE, COPY, EXPUNGE, LOGOUT
  }

  // The start of a line whose CR LF has not arrived yet.
  std::string pending_;
  bool awaiting_ = false;
  // Kept because the client's answer to the continuation has no tag of its own, while the
  // completion needs the one of the command.
  std::string awaiting_tag_;
};

// The session holds plain pointers to the log and the server. Both are declared before it and so
// are destroyed after it; a test that points the session at a local server must not run again once
// that server is gone.
class ImapFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.Log = &log;
    session.Connection = &server;
    // Without this every run would end after its first CAPABILITY, before the login.
    session.Secure = true;
    session.GetEmailIDByName = OnlyAnn;
    settings.UserName = "ann";
    settings.Password = "pw";
    settings.Protocol = MailProtocol::Imap;
  }
  bool Run() { return FetchImapMessages(session, settings, walks); }
  // Matches the whole command, so a set of UIDs must be exact: "UID STORE 2" does not find "UID
  // STORE 2,4".
  bool Sent(const std::string& command) const {
    return std::find(server.commands.begin(), server.commands.end(), command) != server.commands.end();
  }
  bool SentPrefix(const std::string& prefix) const {
    return std::any_of(server.commands.begin(), server.commands.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  // The line end is part of the search, so a reason that goes on with more text does not match.
  // The start is not anchored, and several lines can be checked as one by joining them with CR LF.
  bool Logged(const std::string& line) const { return log.text().find(line + "\r\n") != std::string::npos; }

  ImapServer server;
  MemoryLog log;
  FetchSession session;
  FetchSettings settings;
  RecordingWalks walks;
};

// Three fates in one run: UID 10 is walked and faxed, UID 11 fails on its sender and UID 12 on its
// headers. Only the first may cost a body fetch.
TEST_F(ImapFetchTest, FaxesEachMessageWithItsWalkAndLogsOut) {
  server.mails = {Fax(10), Fax(11, "Bob <bob@x.org>"), {12, "From: <ann@x.org>\r\n\r\n", "X-Saved\r\n"}};
  EXPECT_TRUE(Run());
  ASSERT_EQ(walks.messages().size(), 1u);
  const auto& lines = walks.messages()[0].lines;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("+OK ", 0), 0u);
  // The literal's lines end in CR LF, and the walk must get them without either. They stand
  // between a status line and a final ".", both added by BodyWalk.
  EXPECT_EQ(lines[1], "Message-ID: <10@x>");
  EXPECT_EQ(lines.back(), ".");
  EXPECT_TRUE(walks.messages()[0].finished);
  EXPECT_TRUE(Logged("# MessagesCount: 3"));
  EXPECT_TRUE(Logged("# Message 2 not faxed: unknown sender"));
  EXPECT_TRUE(Logged("# Message 3 not faxed: no Message-ID, no fax number in Subject"));
  EXPECT_TRUE(Sent("UID FETCH 10 (BODY.PEEK[])"));
  EXPECT_FALSE(Sent("UID FETCH 11 (BODY.PEEK[])")) << "no body of an unknown sender";
  EXPECT_FALSE(SentPrefix("UID STORE")) << "AfterFax=keep touches nothing";
  EXPECT_EQ(server.commands.back(), "LOGOUT");
}

TEST_F(ImapFetchTest, LoginFollowsWhatTheServerOffers) {
  struct Row {
    const char* name;
    std::string capabilities;
    std::string auth;
    std::string expected;  // the login command, the password shown as "*"
  };
  const std::vector<Row> rows = {
      {"PLAIN with SASL-IR", "IMAP4rev1 SASL-IR AUTH=PLAIN", "auto", "AUTHENTICATE PLAIN AGFubgBwdw=="},
      {"LOGIN without AUTH=PLAIN", "IMAP4rev1", "auto", "LOGIN \"ann\" \"pw\""},
      {"LOGIN named", "IMAP4rev1 AUTH=PLAIN", "login", "LOGIN \"ann\" \"pw\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A server and a log for each row, so that commands and lines of an earlier row cannot satisfy
    // a later one.
    ImapServer fresh;
    fresh.capabilities = row.capabilities;
    MemoryLog fresh_log;
    session.Connection = &fresh;
    session.Log = &fresh_log;
    settings.Auth = row.auth;
    EXPECT_TRUE(FetchImapMessages(session, settings, walks));
    EXPECT_NE(std::find(fresh.commands.begin(), fresh.commands.end(), row.expected), fresh.commands.end());
    // The password stands in the command itself. Login passes the length of the secret along with
    // the command, and this checks that the log leaves it out.
    EXPECT_EQ(fresh_log.text().find("pw\""), std::string::npos) << "the password never reaches the log";
    EXPECT_EQ(fresh_log.text().find("AGFubgBwdw=="), std::string::npos);
  }
}

TEST_F(ImapFetchTest, NeverLogsInWithoutTls) {
  session.Secure = false;
  server.mails = {Fax(1)};
  EXPECT_THROW(
      {
        try {
          // The text is checked inside and the exception thrown on, so that EXPECT_THROW still
          // sees its type.
          Run();
        } catch (const FetchError& e) {
          EXPECT_STREQ(e.what(), "IMAP logs in only over TLS (set [POP3] Security)");
          throw;
        }
      },
      FetchError);
  // CAPABILITY carries no secret and goes out before the check for TLS; nothing may follow it.
  EXPECT_EQ(server.commands, std::vector<std::string>{"CAPABILITY"});
}

TEST_F(ImapFetchTest, RefusedLoginsEndTheRunWithTheServersWords) {
  // Without AUTH=PLAIN the automatic choice falls to LOGIN, and LOGINDISABLED then ends the run
  // before that command is sent.
  server.capabilities = "IMAP4rev1 LOGINDISABLED";
  EXPECT_THROW(Run(), FetchError);
  EXPECT_FALSE(SentPrefix("LOGIN"));

  // A refused token: the error challenge is answered (empty for XOAUTH2),
  // and the completion is the run's error.
  ImapServer token_server;
  // No SASL-IR here: the client sends the bare "AUTHENTICATE XOAUTH2" that the override matches
  // and holds the token back for the continuation. With SASL-IR the token would be on the command
  // line and the override would not apply.
  token_server.capabilities = "IMAP4rev1 AUTH=XOAUTH2";
  token_server.overrides["AUTHENTICATE XOAUTH2"] = "+";
  session.Connection = &token_server;
  session.AccessToken = "tok";
  settings.Auth = "xoauth2";
  try {
    Run();
    FAIL() << "a refused token must end the run";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "Login refused: NO [AUTHENTICATIONFAILED] Authentication failed.");
  }
  // The first continuation took the initial response, the second the
  // empty answer to the error challenge.
  EXPECT_EQ(log.text().find("tok"), std::string::npos);
}

// Compares the complete list of commands after the last body fetch, so it checks their order and
// also that nothing else is sent: flags come before the expunge, and everything before LOGOUT.
TEST_F(ImapFetchTest, AfterFaxModes) {
  struct Row {
    const char* name;
    AfterFaxAction action;
    std::string capabilities;
    std::vector<std::string> expected;  // in this order, after the body of UID 5
  };
  const std::vector<Row> rows = {
      {"delete", AfterFaxAction::Delete, "IMAP4rev1 AUTH=PLAIN UIDPLUS",
       {"UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5", "LOGOUT"}},
      {"delete without UIDPLUS", AfterFaxAction::Delete, "IMAP4rev1 AUTH=PLAIN",
       {"UID STORE 5 +FLAGS.SILENT (\\Deleted)", "EXPUNGE", "LOGOUT"}},
      {"seen", AfterFaxAction::Seen, "IMAP4rev1 AUTH=PLAIN UIDPLUS", {"UID STORE 5 +FLAGS.SILENT (\\Seen)", "LOGOUT"}},
      {"move", AfterFaxAction::Move, "IMAP4rev1 AUTH=PLAIN MOVE UIDPLUS", {"UID MOVE 5 \"Faxed\"", "LOGOUT"}},
      {"move by copy", AfterFaxAction::Move, "IMAP4rev1 AUTH=PLAIN UIDPLUS",
       {"UID COPY 5 \"Faxed\"", "UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5", "LOGOUT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ImapServer fresh;
    fresh.capabilities = row.capabilities;
    // UID 6 has an unknown sender and must not appear in any set. Its headers come together with
    // those of UID 5, so no further fetch stands between the body of UID 5 and the AfterFax
    // commands.
    fresh.mails = {Fax(5), Fax(6, "<bob@x.org>")};
    session.Connection = &fresh;
    settings.AfterFax = row.action;
    settings.AfterFaxFolder = "Faxed";
    EXPECT_TRUE(Run());
    const auto body = std::find(fresh.commands.begin(), fresh.commands.end(), "UID FETCH 5 (BODY.PEEK[])");
    ASSERT_NE(body, fresh.commands.end());
    const std::vector<std::string> after(body + 1, fresh.commands.end());
    EXPECT_EQ(after, row.expected) << "the unknown sender's message is left alone";
    EXPECT_NE(std::find(fresh.commands.begin(), fresh.commands.end(), "UID FETCH 5,6 (BODY.PEEK[HEADER])"),
              fresh.commands.end())
        << "the headers come in one command";
  }
}

TEST_F(ImapFetchTest, RemembersByUidValidityAndUid) {
  platform::testing::TempDir dir;
  // Lives through all three runs, as the state file does between real ones.
  MessageMemory memory(dir.dir() + "state.uidl");
  session.Memory = &memory;
  server.mails = {Fax(5), Fax(6)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(walks.messages().size(), 2u);

  // New mail between the runs: only it is fetched.
  server.mails.push_back(Fax(9));
  ASSERT_TRUE(Run());
  // The walks are counted over all runs: 2 from the first, 1 more for UID 9, and 3 more once the
  // whole folder counts as new, which makes 6.
  EXPECT_EQ(walks.messages().size(), 3u);
  EXPECT_TRUE(Logged("# Message 1 not faxed: already handled"));
  EXPECT_TRUE(Logged("# MessagesPassedOver: 2"));

  // The folder was made anew: every message counts as new again.
  server.uid_validity = "8";
  ASSERT_TRUE(Run());
  EXPECT_EQ(walks.messages().size(), 6u);
  EXPECT_TRUE(Logged("# UIDVALIDITY of INBOX is now 8: the messages handled before are forgotten, every "
                     "message counts as new"));
  // Read back from the file, so this shows what was saved and not just what the object in use
  // still holds.
  MessageMemory reread(memory.path());
  reread.Load();
  EXPECT_TRUE(reread.Faxed("8.9"));
  EXPECT_FALSE(reread.Known("7.5"));
}

TEST_F(ImapFetchTest, MessagesTooLargeAreNotFaxedAndTheRunGoesOn) {
  platform::testing::TempDir dir;
  MessageMemory memory(dir.dir() + "state.uidl");
  session.Memory = &memory;
  Mail announced_large = Fax(1);
  // One byte over the bound. The announced size alone is enough to refuse it, so its body is never
  // asked for.
  announced_large.announced = kMaxMessageBytes + 1;
  Mail longer_than_announced = Fax(2);
  // The headers take 58 bytes and the body 9 + 100000 + 2 = 100011, which gives the 100069 of the
  // reason line. The limit there is worked out from the 10 bytes announced, so the excess shows
  // only when the literal begins.
  longer_than_announced.body = "X-Saved\r\n" + std::string(100000, 'q') + "\r\n";
  longer_than_announced.announced = 10;
  server.mails = {announced_large, longer_than_announced, Fax(3)};
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Logged("# Message 1 not faxed: too large: 31457281 bytes (at most 31457280)"));
  EXPECT_FALSE(Sent("UID FETCH 1 (BODY.PEEK[])")) << log.text();
  EXPECT_TRUE(Logged("# Message 2 not faxed: too large: 100069 bytes (at most 65551, RFC822.SIZE announced 10)"))
      << log.text();
  // BodyWalk starts a walk only after the size check, so the literal of UID 2 is read to its end
  // without one. That keeps the connection in step for UID 3.
  ASSERT_EQ(walks.messages().size(), 1u) << "the message too large is never walked";
  EXPECT_TRUE(Sent("UID FETCH 3 (BODY.PEEK[])"));
  EXPECT_TRUE(memory.Known("7.2")) << log.text();
  EXPECT_FALSE(memory.Faxed("7.2"));
}

TEST_F(ImapFetchTest, AfterFaxWaitsForTheEndOfTheRunAndIsDoneByTheNextOneWhenItBrokeOff) {
  platform::testing::TempDir dir;
  MessageMemory memory(dir.dir() + "state.uidl");
  session.Memory = &memory;
  settings.AfterFax = AfterFaxAction::Seen;
  server.mails = {Fax(1), Fax(2), Fax(3)};
  ASSERT_TRUE(Run());
  // The last command is LOGOUT, so size() - 2 is the one just before it.
  EXPECT_EQ(server.commands[server.commands.size() - 2], "UID STORE 1,2,3 +FLAGS.SILENT (\\Seen)")
      << "one command for the faxed messages, just before LOGOUT";

  ImapServer broken;
  broken.mails = {Fax(4), Fax(5)};
  // UID 4 is faxed and settled in the memory before UID 5 breaks the connection. The error then
  // leaves the run before it reaches AfterFax.
  broken.close_in_body_of = 5;
  session.Connection = &broken;
  EXPECT_THROW(Run(), FetchError);
  EXPECT_FALSE(std::any_of(broken.commands.begin(), broken.commands.end(),
                           [](const std::string& c) { return c.rfind("UID STORE", 0) == 0; }))
      << "a run that broke off flags nothing";

  ImapServer next;
  next.mails = {Fax(1), Fax(2), Fax(3), Fax(4), Fax(5)};
  session.Connection = &next;
  ASSERT_TRUE(Run());
  // The memory holds UID 4 as faxed, so it joins the set without being fetched again. UID 5 is
  // held as failed and is passed over before it can join.
  EXPECT_EQ(next.commands[next.commands.size() - 2], "UID STORE 1,2,3,4 +FLAGS.SILENT (\\Seen)")
      << "the handled messages are flagged again, the one faxed by the broken run with them, the one cut off not";
}

// The defences against toll fraud as on the POP3 road: refused before the
// body is fetched, no error e-mail, left in the folder by AfterFax and
// remembered; a message refused only for the sender's full hour is neither
// remembered nor marked, and a later run faxes it.
TEST_F(ImapFetchTest, TollFraudDefencesRefuseBeforeTheBody) {
  // A message from Ann in which only the subject and the authentication results vary. The results
  // carry the name "mx.x.net", the same as in TrustedAuthServId below.
  const auto mail = [](int64_t uid, const std::string& subject, const std::string& results) {
    return Mail{uid,
                "Message-ID: <" + std::to_string(uid) + "@x>\r\nFrom: <ann@x.org>\r\nSubject: " + subject +
                    "\r\nAuthentication-Results: mx.x.net; " + results + "\r\n\r\n",
                "X-Saved\r\n"};
  };
  const std::string vouched = "dkim=pass header.d=x.org";
  // In order: not authenticated, faxed, a denied number, over the hour's limit, and no subject.
  // UID 2 must come before UID 4, as it uses up the one fax allowed. UID 5 follows the deferred
  // message on purpose: it must be remembered, which fails if the deferral of UID 4 is carried
  // over.
  server.mails = {mail(1, "123", "spf=fail; dkim=none; dmarc=fail"), mail(2, "123", vouched),
                  mail(3, "1-900-555-0199", vouched), mail(4, "123", vouched),
                  {5, "Message-ID: <5@x>\r\nFrom: <ann@x.org>\r\n\r\n", "X-Saved\r\n"}};
  settings.TrustedAuthServId = "mx.x.net";
  settings.DeniedNumbers = "1900*";
  settings.MaxFaxesPerSenderPerHour = 1;
  settings.AfterFax = AfterFaxAction::Delete;
  platform::testing::TempDir dir;
  pipeline::FaxCounts counts(dir / "faxcounts.txt");
  session.FaxCounts = &counts;
  MessageMemory memory(dir.dir() + "state.uidl");
  session.Memory = &memory;
  ImapErrorMails error_mail;
  session.ErrorMail = &error_mail;

  ASSERT_TRUE(Run());
  // The two lines are checked as neighbours: the address is known, and the message is refused all
  // the same.
  EXPECT_TRUE(Logged("# Sender authorized\r\n# Message 1 not faxed: sender not authenticated")) << log.text();
  EXPECT_TRUE(Logged("# Message 3 not faxed: number not allowed: 1-900-555-0199"));
  EXPECT_TRUE(Logged("# Message 4 not faxed: too many faxes from this sender: 1 in the last hour (at most 1)"));
  for (const char* refused : {"UID FETCH 1 (BODY.PEEK[])", "UID FETCH 3 (BODY.PEEK[])", "UID FETCH 4 (BODY.PEEK[])"})
    EXPECT_FALSE(Sent(refused)) << refused;
  EXPECT_TRUE(Sent("UID STORE 2 +FLAGS.SILENT (\\Deleted)"));
  EXPECT_EQ(error_mail.mails, std::vector<std::string>{});
  EXPECT_EQ(counts.LastHour("ann@x.org"), 1);
  EXPECT_TRUE(memory.Known("7.1"));
  EXPECT_FALSE(memory.Faxed("7.1"));
  EXPECT_TRUE(memory.Faxed("7.2"));
  EXPECT_TRUE(memory.Known("7.3"));
  EXPECT_FALSE(memory.Known("7.4")) << "a full hour refuses for now only";
  EXPECT_TRUE(memory.Known("7.5")) << "the next message's judgement is its own";

  // The hour allows one more: only the deferred message is fetched again.
  settings.MaxFaxesPerSenderPerHour = 2;
  // Leaves only the second run's commands, so that the checks below cannot be met by the first
  // run.
  server.commands.clear();
  ASSERT_TRUE(Run());
  // The set names UID 4 alone because the other four are in the memory and are left out when the
  // header fetches are planned.
  EXPECT_TRUE(Sent("UID FETCH 4 (BODY.PEEK[HEADER])")) << log.text();
  EXPECT_TRUE(Sent("UID FETCH 4 (BODY.PEEK[])"));
  // UID 2 is flagged once more: the server here still lists it, and a message remembered as faxed
  // gets its AfterFax in every run that finds it.
  EXPECT_TRUE(Sent("UID STORE 2,4 +FLAGS.SILENT (\\Deleted)"));
  EXPECT_EQ(counts.LastHour("ann@x.org"), 2);
  EXPECT_TRUE(memory.Faxed("7.4"));
}

// A message cut off in its body is kept in the folder and remembered as one
// that could not be fetched, so that it stops no later run; the run breaks
// off without LOGOUT and marks nothing.
TEST_F(ImapFetchTest, ConnectionBrokenInFetchMarksNothingAndKeepsTheMessage) {
  platform::testing::TempDir dir;
  MessageMemory memory(dir.dir() + "state.uidl");
  session.Memory = &memory;
  server.mails = {Fax(4)};
  server.close_in_body = true;
  settings.AfterFax = AfterFaxAction::Delete;
  EXPECT_THROW(Run(), FetchError);
  ASSERT_EQ(walks.messages().size(), 1u);
  // The end of the literal never came, so the walk was not finished and is dropped as the error
  // leaves the run.
  EXPECT_TRUE(walks.messages()[0].abandoned);
  EXPECT_TRUE(memory.Failed("7.4"));
  EXPECT_FALSE(SentPrefix("UID STORE"));
  EXPECT_FALSE(Sent("LOGOUT"));

  ImapServer next;
  next.mails = {Fax(4)};
  session.Connection = &next;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Logged("# Message 1 not faxed: could not be fetched in an earlier run, kept on the server"))
      << log.text();
  // The full dialogue of the next run: the message is listed, but neither its headers nor its body
  // are fetched, and Delete does not touch it.
  EXPECT_EQ(next.commands, (std::vector<std::string>{"CAPABILITY", "AUTHENTICATE PLAIN AGFubgBwdw==", "CAPABILITY",
                                                     "SELECT \"INBOX\"", "UID FETCH 1:* (UID RFC822.SIZE)",
                                                     "LOGOUT"}));
}

// Each step of a store is in the state file before the next one begins, so
// that a run killed at any moment leaves a state the next run can settle:
// "storing" before the first file, "tasked" once a task has its name, then
// the outcome.
TEST_F(ImapFetchTest, TheStoreOfEachMessageIsFramedInTheStateFile) {
  platform::testing::TempDir dir;
  MessageMemory memory(dir.dir() + "state.uidl");
  session.Memory = &memory;
  // No "X-Saved" line, so the walk saves no file and no task is made: its frame goes from
  // "storing" directly to "kept".
  Mail without_file = Fax(2);
  without_file.body = "text\r\n";
  server.mails = {Fax(1), without_file, Fax(3)};
  server.close_in_body_of = 3;
  EXPECT_THROW(Run(), FetchError);
  EXPECT_TRUE(log.text().find("# Message 3 not faxed: cut off: ") != std::string::npos) << log.text();
  const std::string text = platform::ReadWholeFile(memory.path());
  ASSERT_NE(text.find("7.1 storing"), std::string::npos) << text;
  // Compared from the first "storing" on, which leaves out what was saved before the messages. The
  // order is the point: the name of a task is on file before its message counts as faxed, and the
  // cut-off UID 3 still gets its outcome before the error ends the run.
  EXPECT_EQ(text.substr(text.find("7.1 storing")),
            "7.1 storing\r\n7.1 tasked 00000001.tsk\r\n7.1 faxed\r\n7.2 storing\r\n7.2 kept\r\n7.3 storing\r\n"
            "7.3 failed\r\n");
  MessageMemory after(memory.path());
  after.Load();
  EXPECT_TRUE(after.Faxed("7.1"));
  EXPECT_FALSE(after.Faxed("7.2"));
  EXPECT_TRUE(after.Failed("7.3"));
  EXPECT_TRUE(after.Unsettled().empty());
}

// A message that cannot be fetched or stored never stops the run: it gets
// its reason line and the run goes on to its LOGOUT, and AfterFax acts on
// the good ones. One that could not be fetched is kept in the folder and
// remembered, and later runs pass over it; one that could not be stored
// here is kept and fetched again, and the run is failed.
TEST_F(ImapFetchTest, AMessageThatCannotBeFetchedDoesNotStopTheRun) {
  // One bad message between two good ones for each row. `store_fault` is last and has a default,
  // so rows without a fault on this side leave it out.
  struct Row {
    const char* name;
    Mail second;
    std::map<std::string, std::string> overrides;
    const char* reason;
    bool remembered;  // passed over by the next run
    std::vector<std::string> mails;
    const char* store_fault = "";
  };
  Mail longer = Fax(2);
  longer.body = "X-Saved\r\n" + std::string(100000, 'q') + "\r\n";
  longer.announced = 10;
  Mail store_fails = Fax(2);
  store_fails.body = "X-Saved\r\nX-Store-Fails\r\n";
  // The first two rows are faults of the message or the server: the sender gets a mail and the
  // message is remembered. The last is a fault of this side: no mail, nothing remembered, and the
  // fault is noted in the session.
  const std::vector<Row> rows = {
      {"body refused", Fax(2), {{"UID FETCH 2 (BODY.PEEK[])", "NO [UNAVAILABLE] gone"}},
       "# Message 2 not faxed: Retrieve refused", true, {"ann@x.org|"}},
      {"longer than announced", longer, {},
       "# Message 2 not faxed: too large: 100069 bytes (at most 65551, RFC822.SIZE announced 10)", true,
       {"ann@x.org|"}},
      {"not stored here", store_fails, {}, "# Message 2 not faxed: not stored: Write temp/a.pdf: no space left",
       false, {}, "Write temp/a.pdf: no space left"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::TempDir dir;
    MessageMemory memory(dir.dir() + "state.uidl");
    ImapServer first;
    first.mails = {Fax(1), row.second, Fax(3)};
    first.overrides = row.overrides;
    MemoryLog first_log;
    // A copy keeps the TLS mark and the sender lookup, while the StoreFault set by one row does
    // not reach the next, which copies the untouched session again.
    FetchSession run = session;
    run.Log = &first_log;
    run.Connection = &first;
    run.Memory = &memory;
    ImapErrorMails error_mail;
    run.ErrorMail = &error_mail;
    settings.AfterFax = AfterFaxAction::Delete;
    ASSERT_TRUE(FetchImapMessages(run, settings, walks)) << first_log.text();
    EXPECT_NE(first_log.text().find(std::string(row.reason) + "\r\n"), std::string::npos) << first_log.text();
    // One set with UIDs 1 and 3 shows both that the run went on after the bad message and that
    // AfterFax left it out.
    EXPECT_TRUE(std::find(first.commands.begin(), first.commands.end(), "UID STORE 1,3 +FLAGS.SILENT (\\Deleted)") !=
                first.commands.end())
        << "kept in the folder";
    EXPECT_EQ(first.commands.back(), "LOGOUT");
    EXPECT_EQ(error_mail.mails, row.mails);
    EXPECT_EQ(run.StoreFault, row.store_fault);
    MessageMemory reread(memory.path());
    reread.Load();
    EXPECT_EQ(reread.Known("7.2"), row.remembered);
    EXPECT_TRUE(reread.Unsettled().empty());

    ImapServer next;
    next.mails = {row.second};
    run.Connection = &next;
    // The next run works from the state read back from the file, as a new process would. Whether
    // it asks for the headers of UID 2 tells whether the message was passed over.
    run.Memory = &reread;
    ASSERT_TRUE(FetchImapMessages(run, settings, walks));
    const bool fetched = std::find(next.commands.begin(), next.commands.end(), "UID FETCH 2 (BODY.PEEK[HEADER])") !=
                         next.commands.end();
    EXPECT_EQ(fetched, !row.remembered);
  }
}

// A store that an interrupted run could not settle (another mailpull was
// running) is neither fetched nor marked until a run settles it.
TEST_F(ImapFetchTest, AnUnsettledStoreIsLeftAlone) {
  platform::testing::TempDir dir;
  // Written by hand as a killed run would leave it: "storing" with no outcome after it. The
  // uidvalidity line must be there, or the run would take the folder as new and forget the open
  // store.
  platform::WriteWholeFile(dir.dir() + "state.uidl", "uidvalidity.7 kept\r\n7.1 storing\r\n");
  MessageMemory memory(dir.dir() + "state.uidl");
  memory.Load();
  session.Memory = &memory;
  settings.AfterFax = AfterFaxAction::Delete;
  server.mails = {Fax(1)};
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Logged("# Message 1 not faxed: stored by an interrupted run, not settled yet")) << log.text();
  // The " (" after the number matters: the listing command begins with "UID FETCH 1:*" and is sent
  // in this run, and a shorter prefix would match it.
  EXPECT_FALSE(SentPrefix("UID FETCH 1 ("));
  EXPECT_FALSE(SentPrefix("UID STORE"));
  EXPECT_FALSE(memory.Settled("7.1"));
}

}  // namespace
}  // namespace pm::mailpull
