#include "mailpull/fetch_messages.h"

#include <gtest/gtest.h>

#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "mailpull/message_memory.h"
#include "mailpull/pop3_dialogue.h"
#include "pipeline/fax_counts.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

using testing::Close;
using testing::Event;
using testing::MemoryLog;
using testing::Piece;
using testing::RecordingWalks;
using testing::TableServer;

// The comparison is exact, so the address must arrive without angle brackets or display name. 0
// counts as an authorised sender, -1 as an unknown one.
int32_t PM_HOSTAPI OnlyAnn(const char* address) { return std::string(address) == "ann@x.org" ? 0 : -1; }

struct Message {
  std::string headers;  // header lines, CR LF each
  std::string body;     // a line "X-Saved" makes the walk report a saved file
  int64_t announced = -1;  // the size LIST announces; -1: the true one
};

const Message kFaxWithFile{"Message-ID: <1@x>\r\nFrom: Ann <ann@x.org>\r\nSubject: 123\r\n",
                           "X-Saved\r\n"};
const Message kFaxWithoutFile{"Message-ID: <2@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n", "text\r\n"};
const Message kStranger{"Message-ID: <3@x>\r\nFrom: <bob@x.org>\r\nSubject: 123\r\n", "X-Saved\r\n"};
const Message kNoSubject{"Message-ID: <4@x>\r\nFrom: <ann@x.org>\r\n", "X-Saved\r\n"};
const Message kBareFrom{"Message-ID: <5@x>\r\nFrom: ann@x.org\r\nSubject: 123\r\n", "X-Saved\r\n"};
// Too large for a fax: by what LIST says, and by what RETR brings, more than
// LIST said (its bound is 10 + 5 + 65536 bytes).
const Message kAnnouncedTooLarge{"Message-ID: <7@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n", "X-Saved\r\n",
                                 kMaxMessageBytes + 1};
std::string ManyLines() {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += std::string(78, 'Q') + "\r\n";
  return lines;
}
const Message kLongerThanAnnounced{"Message-ID: <8@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n",
                                   "X-Saved\r\n" + ManyLines(), 10};

// A mailbox server: USER/PASS login, STAT, TOP, RETR, DELE, QUIT.
class Mailbox {
 public:
  explicit Mailbox(std::vector<Message> messages) : messages_(std::move(messages)) {
    server.On("auth", {Piece("-ERR\r\n")});
    server.On("user ann", {Piece("+OK\r\n")});
    server.On("pass pw", {Piece("+OK\r\n")});
    server.On("stat", {Piece("+OK " + std::to_string(messages_.size()) + " " +
                                   std::to_string(100 * messages_.size()) + "\r\n")});
    server.On("quit", {Piece("+OK bye\r\n")});
    std::string sizes = "+OK\r\n";
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      const Message& m = messages_[i];
      const int64_t listed = m.announced >= 0 ? m.announced : static_cast<int64_t>(m.headers.size() + m.body.size() + 2);
      sizes += n + " " + std::to_string(listed) + "\r\n";
      server.On("top " + n + " 0", {Piece("+OK\r\n" + m.headers + "\r\n.\r\n")});
      const int64_t size = m.announced >= 0 ? m.announced : static_cast<int64_t>(m.headers.size() + m.body.size() + 2);
      server.On("list " + n, {Piece("+OK " + n + " " + std::to_string(size) + "\r\n")});
      server.On("retr " + n, InPieces("+OK\r\n" + m.headers + "\r\n" + m.body + ".\r\n"));
      server.On("dele " + n, {Piece("+OK\r\n")});
    }
    server.On("list", InPieces(sizes + ".\r\n"));
  }
  // Answers UIDL with the ids given, "" leaving a number out.
  void ListIds(const std::vector<std::string>& ids) {
    std::string reply = "+OK\r\n";
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (!ids[i].empty()) reply += std::to_string(i + 1) + " " + ids[i] + "\r\n";
    server.On("uidl", {Piece(reply + ".\r\n")});
  }
  TableServer server;

  // A reply as a server sends a long one: in pieces of at most 32 KiB.
  static std::vector<Event> InPieces(const std::string& reply) {
    std::vector<Event> pieces;
    for (std::size_t at = 0; at < reply.size(); at += 32 * 1024) pieces.push_back(Piece(reply.substr(at, 32 * 1024)));
    return pieces;
  }

 private:
  std::vector<Message> messages_;
};

struct RunResult {
  std::vector<std::string> commands;
  std::string error;
  std::string log;
  bool complete = false;  // what FetchMessages returned
  std::string store_fault;  // session.StoreFault afterwards
};

// Keeps the error e-mails asked for: sender and disallowed files.
class RecordingErrorMail : public ErrorMailSender {
 public:
  void SendErrorMail(const std::string& sender, const std::string& disallowed_files) override {
    mails.push_back(sender + "|" + disallowed_files);
  }
  std::vector<std::string> mails;
};

RunResult RunOn(Mailbox& mailbox, const FetchSettings& settings, MessageMemory* memory = nullptr,
                ErrorMailSender* error_mail = nullptr, pipeline::FaxCounts* fax_counts = nullptr) {
  MemoryLog log;
  RecordingWalks walks;
  FetchSession session;
  session.Log = &log;
  session.Connection = &mailbox.server;
  session.GetEmailIDByName = OnlyAnn;
  session.Memory = memory;
  session.ErrorMail = error_mail;
  session.FaxCounts = fax_counts;
  RunResult run;
  try {
    run.complete = FetchMessages(session, settings, walks);
  } catch (const FetchError& e) {
    run.error = e.what();
  }
  for (const std::string& c : mailbox.server.commands()) {
    if (c != "auth" && c != "user ann" && c != "pass pw") run.commands.push_back(c);
  }
  run.log = log.text();
  run.store_fault = session.StoreFault;
  return run;
}

FetchSettings Settings(bool delete_all, bool delete_after_put) {
  FetchSettings s;
  s.UserName = "ann";
  s.Password = "pw";
  s.DeleteAll = delete_all;
  s.DeleteAfterPutInSched = delete_after_put;
  return s;
}

// A row of the deletion tables: the two flags and the commands sent after
// the login.
struct DeletionRow {
  const char* name;
  bool delete_all;
  bool delete_after_put;
  std::vector<std::string> commands;
};

TEST(FetchMessagesTest, DeletionTable) {
  // Messages: 1 brings a file, 2 brings none, 3 is from a stranger, 4 lacks
  // its subject, 5 names its sender without angle brackets, 6 is announced
  // too large (never retrieved), 7 brings more than announced (retrieved,
  // dropped at its bound and read to its end). 6 and 7 could not be fetched:
  // they stay on the server under every setting. The DELE commands go out
  // together once the run's files are flushed, before QUIT.
  const std::vector<std::string> fetched = {"stat", "list", "top 1 0", "retr 1", "top 2 0", "retr 2",
                                            "top 3 0", "top 4 0", "top 5 0", "top 6 0", "top 7 0",
                                            "retr 7"};
  auto then = [&fetched](std::vector<std::string> rest) {
    std::vector<std::string> all = fetched;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::vector<DeletionRow> rows = {
      {"delete all", true, false, then({"dele 1", "dele 2", "dele 3", "dele 4", "dele 5", "quit"})},
      {"delete all and after put: one DELE each", true, true,
       then({"dele 1", "dele 2", "dele 3", "dele 4", "dele 5", "quit"})},
      {"delete after put", false, true, then({"dele 1", "quit"})},
      {"keep everything", false, false, then({"quit"})},
  };
  for (const DeletionRow& row : rows) {
    SCOPED_TRACE(row.name);
    Mailbox mailbox({kFaxWithFile, kFaxWithoutFile, kStranger, kNoSubject, kBareFrom, kAnnouncedTooLarge,
                     kLongerThanAnnounced});
    const RunResult run = RunOn(mailbox, Settings(row.delete_all, row.delete_after_put));
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.commands, row.commands);
    EXPECT_EQ(mailbox.server.Unread(), 0u) << "a reply was left unread";
  }
}

TEST(FetchMessagesTest, LogLinesOfAMessage) {
  Mailbox mailbox({kFaxWithFile, kStranger, kNoSubject, kBareFrom});
  const RunResult run = RunOn(mailbox, Settings(false, false));
  const std::string expected =
      "# MessagesCount: 4\r\n# MessagesSize: 400\r\n"
      "< list\r\n+OK\r\n1 " + std::to_string(kFaxWithFile.headers.size() + kFaxWithFile.body.size() + 2) +
      "\r\n2 63\r\n3 49\r\n4 61\r\n.\r\n"
      "< top 1 0\r\n+OK\r\n" + kFaxWithFile.headers + "\r\n.\r\n"
      "# MessageId: 1@x\r\n# From: ann@x.org\r\n# Subject: 123\r\n# Sender authorized\r\n"
      "< retr 1\r\n"
      "< top 2 0\r\n+OK\r\n" + kStranger.headers + "\r\n.\r\n"
      "# MessageId: 3@x\r\n# From: bob@x.org\r\n# Subject: 123\r\n# Sender not authorized\r\n"
      "# Message 2 not faxed: unknown sender\r\n"
      "< top 3 0\r\n+OK\r\n" + kNoSubject.headers + "\r\n.\r\n"
      "# Message 3 not faxed: no fax number in Subject\r\n"
      "< top 4 0\r\n+OK\r\n" + kBareFrom.headers + "\r\n.\r\n"
      "# Message 4 not faxed: no sender address in angle brackets in From\r\n"
      "< quit\r\n+OK bye\r\n";
  const std::size_t from = run.log.find("# MessagesCount");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(run.log.substr(from), expected);
}

TEST(FetchMessagesTest, EarlyEnds) {
  struct Row {
    const char* name;
    bool delete_all;
    std::function<void(TableServer&)> fault;
    std::vector<std::string> commands;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"empty mailbox", true, [](TableServer& s) { s.On("stat", {Piece("+OK 0 0\r\n")}); },
       {"stat", "quit"}, ""},
      {"STAT refused: no QUIT", true, [](TableServer& s) { s.On("stat", {Piece("-ERR locked\r\n")}); },
       {"stat"}, ""},
      {"STAT unreadable: no QUIT", true, [](TableServer& s) { s.On("stat", {Piece("+OK 3\r\n")}); },
       {"stat"}, ""},
      // A run that breaks off sends no DELE at all: without QUIT none
      // would hold, and the files of the run are flushed on the way out.
      {"TOP refused: no DELE, no QUIT", true,
       [](TableServer& s) { s.On("top 2 0", {Piece("-ERR\r\n")}); },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0"}, "Receive headers"},
      {"silence in RETR 3 of 5: no DELE, no QUIT", true, [](TableServer& s) {
         s.On("retr 3", {Piece("+OK\r\nMessage-ID: <1@x>\r\n")});
       },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0", "retr 2", "top 3 0", "retr 3"},
       "Talk timeout"},
      {"silence in RETR without DeleteAll", false, [](TableServer& s) {
         s.On("retr 3", {Piece("+OK\r\n")});
       },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0", "retr 2", "top 3 0", "retr 3"}, "Talk timeout"},
      {"TOP cut short by a close: no DELE, no QUIT", true,
       [](TableServer& s) { s.On("top 2 0", {Piece("+OK\r\nMessage-ID: <1@x>\r\nFrom: Ann <ann@x.org>\r\n"), Close()}); },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0"}, "Receive headers"},
      {"RETR refused: kept, the run goes on to its QUIT", true, [](TableServer& s) { s.On("retr 2", {Piece("-ERR\r\n")}); },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0", "retr 2", "top 3 0", "retr 3", "top 4 0",
        "retr 4", "top 5 0", "retr 5", "dele 1", "dele 3", "dele 4", "dele 5", "quit"},
       ""},
      {"closed in RETR: no DELE, no QUIT", true, [](TableServer& s) {
         s.On("retr 2", {Piece("+OK\r\nMessage-ID: <1@x>\r\n"), Close()});
       },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0", "retr 2"}, "Connection closed"},
      {"closed while a message too large is read to its end: no DELE, no QUIT", true, [](TableServer& s) {
         s.On("list", {Piece("+OK\r\n1 100\r\n2 10\r\n.\r\n")});
         s.On("retr 2", {Piece("+OK\r\n" + ManyLines()), Close()});
       },
       {"stat", "list", "top 1 0", "retr 1", "top 2 0", "retr 2"}, "Connection closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mailbox mailbox({kFaxWithFile, kFaxWithFile, kFaxWithFile, kFaxWithFile, kFaxWithFile});
    row.fault(mailbox.server);
    const RunResult run = RunOn(mailbox, Settings(row.delete_all, false));
    EXPECT_EQ(run.error, row.error);
    EXPECT_EQ(run.commands, row.commands);
    EXPECT_EQ(run.complete, run.commands.back() == "quit");
  }
}

TEST(FetchMessagesTest, ABrokenCountIsCutToTheLimitOfARun) {
  Mailbox mailbox({});
  mailbox.server.On("stat", {Piece("+OK 2147483647 1\r\n")});
  mailbox.server.OnOther([](const std::string&) { return std::vector<Event>{Piece("-ERR no such message\r\n")}; });
  const RunResult run = RunOn(mailbox, Settings(false, false));
  EXPECT_NE(run.log.find("# MessagesCount: 2147483647\r\n# MessagesSize: 1\r\n"
                         "# Only the first 10000 messages in this run\r\n"),
            std::string::npos);
  EXPECT_EQ(run.error, "Receive headers");
}

TEST(FetchMessagesTest, EmptyMailboxLogsZeros) {
  Mailbox mailbox({});
  const RunResult run = RunOn(mailbox, Settings(false, false));
  EXPECT_NE(run.log.find("# MessagesCount: 0\r\n# MessagesSize: 0\r\n< quit\r\n"), std::string::npos);
}

// Authorised and complete, but both attachments are refused; the walk reports their names joined
// as "a.exe*b.bat".
const Message kDisallowed{"Message-ID: <6@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n",
                          "X-Disallowed: a.exe\r\nX-Disallowed: b.bat\r\n"};

class MemoryFile {
 public:
  std::string path() const { return temp_.dir() + "mailpull.uidl"; }
  // Reads the state anew from disk, so checks see what was saved and not what a run still held in
  // memory. The three-run test calls it before anything was saved, where it has to yield an empty
  // state.
  MessageMemory Loaded() const {
    MessageMemory memory(path());
    memory.Load();
    return memory;
  }

 private:
  platform::testing::TempDir temp_;
};

TEST(FetchMessagesTest, EachMessageIsHandledOnceWhenTheServerAnswersUidl) {
  MemoryFile file;
  const std::vector<Message> messages = {kFaxWithFile, kFaxWithoutFile, kStranger, kNoSubject};
  // Three runs over a mailbox that keeps everything: only the first one
  // retrieves; the others pass over all four.
  for (int run_number = 1; run_number <= 3; ++run_number) {
    SCOPED_TRACE(run_number);
    Mailbox mailbox(messages);
    mailbox.ListIds({"id1", "id2", "id3", "id4"});
    MessageMemory memory = file.Loaded();
    const RunResult run = RunOn(mailbox, Settings(false, false), &memory);
    if (run_number == 1) {
      EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0", "retr 2",
                                                        "top 3 0", "top 4 0", "quit"}));
      EXPECT_NE(run.log.find("# MessagesPassedOver: 0\r\n< quit"), std::string::npos);
    } else {
      EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "quit"}));
      for (int n = 1; n <= 4; ++n)
        EXPECT_NE(run.log.find("# Message " + std::to_string(n) + " not faxed: already handled\r\n"),
                  std::string::npos);
      EXPECT_NE(run.log.find("# MessagesPassedOver: 4\r\n"), std::string::npos);
    }
  }
  const MessageMemory after = file.Loaded();
  EXPECT_TRUE(after.Faxed("id1"));
  EXPECT_FALSE(after.Faxed("id2"));
  EXPECT_TRUE(after.Known("id3")) << "refused messages are remembered too";
  EXPECT_TRUE(after.Known("id4")) << "skipped messages are remembered too";
}

// A reply cut short by a close changes nothing of what is remembered: the
// ids a cut UIDL list leaves out stay known, and a message whose headers were
// cut is not remembered as handled.
TEST(FetchMessagesTest, RepliesCutShortAreNeverActedUpon) {
  MemoryFile file;
  {
    MessageMemory memory = file.Loaded();
    memory.Remember("id1", true);
    memory.Remember("id2", true);
    memory.Remember("id3", true);
    memory.Save();
  }
  Mailbox cut_list({kFaxWithFile, kFaxWithFile, kFaxWithFile, kFaxWithFile});
  cut_list.server.On("uidl", {Piece("+OK\r\n1 id1\r\n"), Close()});
  MessageMemory memory = file.Loaded();
  EXPECT_EQ(RunOn(cut_list, Settings(false, false), &memory).error, "Receive unique ids");
  for (const char* id : {"id1", "id2", "id3"}) EXPECT_TRUE(file.Loaded().Known(id)) << id;

  Mailbox cut_headers({kFaxWithFile, kFaxWithFile, kFaxWithFile, kFaxWithFile});
  cut_headers.ListIds({"id1", "id2", "id3", "id4"});
  cut_headers.server.On("top 4 0", {Piece("+OK\r\nMessage-ID: <1@x>\r\nFrom: Ann <ann@x.org>\r\n"), Close()});
  MessageMemory again = file.Loaded();
  const RunResult run = RunOn(cut_headers, Settings(false, false), &again);
  EXPECT_EQ(run.error, "Receive headers");
  EXPECT_EQ(run.log.find("# Message 4 not faxed"), std::string::npos);
  EXPECT_FALSE(file.Loaded().Known("id4"));
}

// A mailbox that keeps its messages passes the limit of a run in time;
// what was handled before does not count against it, so new messages are
// still faxed.
TEST(FetchMessagesTest, MessagesHandledBeforeDoNotCountAgainstTheLimitOfARun) {
  MemoryFile file;
  std::vector<Message> messages(kMaxMessagesPerRun, kFaxWithoutFile);
  messages.push_back(kFaxWithFile);
  messages.push_back(kFaxWithFile);
  std::vector<std::string> ids;
  {
    MessageMemory memory = file.Loaded();
    for (std::size_t i = 1; i <= messages.size(); ++i) {
      ids.push_back("id" + std::to_string(i));
      if (i <= static_cast<std::size_t>(kMaxMessagesPerRun)) memory.Remember(ids.back(), false);
    }
    memory.Save();
  }
  Mailbox mailbox(messages);
  mailbox.ListIds(ids);
  MessageMemory memory = file.Loaded();
  const RunResult run = RunOn(mailbox, Settings(false, false), &memory);
  EXPECT_EQ(run.error, "");
  const std::vector<std::string> read(run.commands.end() - 5, run.commands.end());
  EXPECT_EQ(read, (std::vector<std::string>{"top 10001 0", "retr 10001", "top 10002 0", "retr 10002", "quit"}));
  EXPECT_TRUE(file.Loaded().Faxed("id10002"));
}

TEST(FetchMessagesTest, KnownMessagesAreStillDeletedAsTheFlagsSay) {
  // Known: 1 faxed, 2 not faxed; 3 is new.
  const std::vector<DeletionRow> rows = {
      {"delete all", true, false, {"stat", "uidl", "list", "top 3 0", "retr 3", "dele 1", "dele 2", "dele 3", "quit"}},
      {"delete after put: only the faxed one", false, true,
       {"stat", "uidl", "list", "top 3 0", "retr 3", "dele 1", "dele 3", "quit"}},
      {"keep", false, false, {"stat", "uidl", "list", "top 3 0", "retr 3", "quit"}},
  };
  for (const DeletionRow& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryFile file;
    MessageMemory memory(file.path());
    memory.Remember("id1", true);
    memory.Remember("id2", false);
    memory.Remember("gone", true);
    Mailbox mailbox({kFaxWithFile, kFaxWithoutFile, kFaxWithFile});
    mailbox.ListIds({"id1", "id2", "id3"});
    const RunResult run = RunOn(mailbox, Settings(row.delete_all, row.delete_after_put), &memory);
    EXPECT_EQ(run.commands, row.commands);
    const MessageMemory after = file.Loaded();
    EXPECT_FALSE(after.Known("gone")) << "an id the server no longer lists is pruned";
    EXPECT_TRUE(after.Faxed("id3"));
    EXPECT_EQ(after.size(), 3u);
  }
}

TEST(FetchMessagesTest, WithoutUidlEveryMessageIsNew) {
  struct Row {
    const char* name;
    std::function<void(Mailbox&)> uidl;
    std::vector<std::string> commands;
  };
  // Both ids are remembered as faxed. Without UIDL neither message is known;
  // with message 1 left out of the list only message 2 is.
  const std::vector<Row> rows = {
      {"refused", [](Mailbox& m) { m.server.On("uidl", {Piece("-ERR not supported\r\n")}); },
       {"stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0", "retr 2", "quit"}},
      {"a number left out", [](Mailbox& m) { m.ListIds({"", "id2"}); },
       {"stat", "uidl", "list", "top 1 0", "retr 1", "quit"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryFile file;
    MessageMemory memory(file.path());
    memory.Remember("id1", true);
    memory.Remember("id2", true);
    Mailbox mailbox({kFaxWithFile, kFaxWithFile});
    row.uidl(mailbox);
    const RunResult run = RunOn(mailbox, Settings(false, false), &memory);
    // A message without an id is retrieved as the text says, never remembered.
    EXPECT_EQ(run.commands, row.commands);
  }
}

TEST(FetchMessagesTest, RememberMessagesOffSendsNoUidl) {
  Mailbox mailbox({kFaxWithFile});
  mailbox.ListIds({"id1"});
  const RunResult run = RunOn(mailbox, Settings(false, false));
  EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "list", "top 1 0", "retr 1", "quit"}));
}

TEST(FetchMessagesTest, TooLargeMessagesGetAReasonAndAreHandledOnce) {
  MemoryFile file;
  const std::vector<Message> messages = {kAnnouncedTooLarge, kLongerThanAnnounced, kFaxWithFile};
  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE(run_number);
    Mailbox mailbox(messages);
    mailbox.ListIds({"id1", "id2", "id3"});
    MessageMemory memory = file.Loaded();
    RecordingErrorMail error_mail;
    const RunResult run = RunOn(mailbox, Settings(false, false), &memory, &error_mail);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.complete);
    if (run_number == 1) {
      // The sender hears that the two messages were not faxed; never twice.
      EXPECT_EQ(error_mail.mails, (std::vector<std::string>{"ann@x.org|", "ann@x.org|"}));
      EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "top 1 0", "top 2 0", "retr 2", "top 3 0", "retr 3", "quit"}));
      EXPECT_NE(run.log.find("# Message 1 not faxed: too large: 31457281 bytes (at most 31457280)\r\n"),
                std::string::npos);
      EXPECT_NE(run.log.find("< retr 2\r\n# Message 2 not faxed: too large: more than 65551 bytes "
                             "(LIST announced 10)\r\n< top 3 0\r\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "quit"}));
      EXPECT_EQ(error_mail.mails, std::vector<std::string>{});
    }
  }
  const MessageMemory after = file.Loaded();
  EXPECT_TRUE(after.Known("id1"));
  EXPECT_FALSE(after.Faxed("id1"));
  EXPECT_TRUE(after.Known("id2"));
  EXPECT_FALSE(after.Faxed("id2"));
  EXPECT_TRUE(after.Faxed("id3"));
}

// A message that never ends breaks the run off; it is remembered before the
// rest is read, so that the next run passes over it.
TEST(FetchMessagesTest, AMessageTooLargeThatBreaksTheRunOffIsNotFetchedAgain) {
  MemoryFile file;
  {
    Mailbox mailbox({kLongerThanAnnounced, kFaxWithFile});
    mailbox.ListIds({"id1", "id2"});
    mailbox.server.On("retr 1", {Piece("+OK\r\n" + ManyLines())});  // then silence
    MessageMemory memory = file.Loaded();
    const RunResult run = RunOn(mailbox, Settings(false, false), &memory);
    EXPECT_EQ(run.error, "Talk timeout");
    EXPECT_NE(run.log.find("# Message 1 not faxed: too large: "), std::string::npos);
  }
  Mailbox mailbox({kLongerThanAnnounced, kFaxWithFile});
  mailbox.ListIds({"id1", "id2"});
  MessageMemory memory = file.Loaded();
  const RunResult run = RunOn(mailbox, Settings(false, false), &memory);
  EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "top 2 0", "retr 2", "quit"}));
  EXPECT_FALSE(file.Loaded().Faxed("id1"));
}

TEST(FetchMessagesTest, ErrorMailOnlyToAuthorisedSendersWhoseMessageBroughtNothing) {
  Mailbox mailbox({kFaxWithFile, kFaxWithoutFile, kStranger, kNoSubject, kDisallowed});
  RecordingErrorMail error_mail;
  const RunResult run = RunOn(mailbox, Settings(false, false), nullptr, &error_mail);
  // Message 2 brings the mail without file names, message 5 the one with them. Message 1 saved a
  // file, 3 has an unknown sender, and 4 ends at the header scan before its sender is checked, so
  // none of these gets a mail.
  EXPECT_EQ(error_mail.mails, (std::vector<std::string>{"ann@x.org|", "ann@x.org|a.exe*b.bat"}));
  EXPECT_NE(run.log.find("# Message 2 not faxed: no allowed attachment\r\n"), std::string::npos);
  EXPECT_NE(run.log.find("# Message 5 not faxed: type not allowed: a.exe*b.bat\r\n"), std::string::npos);
}

// A number that would carry a switch into the task: refused after the
// sender check, before anything is retrieved, with no error e-mail; the
// next message is faxed as usual.
TEST(FetchMessagesTest, ASwitchInTheNumberIsRefusedBeforeRetrieval) {
  const Message switched{"Message-ID: <9@x>\r\nFrom: <ann@x.org>\r\nSubject: =?utf-8?Q?5551234=0B/t:666?=\r\n",
                         "X-Saved\r\n"};
  for (const bool delete_all : {false, true}) {
    SCOPED_TRACE(delete_all ? "DeleteAll" : "keep");
    Mailbox mailbox({switched, kFaxWithFile});
    RecordingErrorMail error_mail;
    const RunResult run = RunOn(mailbox, Settings(delete_all, false), nullptr, &error_mail);
    EXPECT_EQ(run.error, "");
    std::vector<std::string> commands{"stat", "list", "top 1 0", "top 2 0", "retr 2"};
    if (delete_all) commands.insert(commands.end(), {"dele 1", "dele 2"});
    commands.push_back("quit");
    EXPECT_EQ(run.commands, commands);
    EXPECT_NE(run.log.find("# Sender authorized\r\n# Message 1 not faxed: fax number in Subject holds \"/\": "
                           "5551234/t:666\r\n"),
              std::string::npos);
    EXPECT_EQ(error_mail.mails, std::vector<std::string>{});
  }
}

// Refused by the site's toll-fraud defences: never retrieved, no error
// e-mail, deleted as the flags say; a message refused only for the
// sender's full hour is not remembered, so that a later run faxes it.
TEST(FetchMessagesTest, TollFraudDefencesRefuseBeforeRetrieval) {
  const Message forged{"Message-ID: <10@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n"
                       "Authentication-Results: mx.x.net; spf=fail; dkim=none; dmarc=fail\r\n",
                       "X-Saved\r\n"};
  const Message vouched{"Message-ID: <11@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n"
                        "Authentication-Results: mx.x.net; dkim=pass header.d=x.org\r\n",
                        "X-Saved\r\n"};
  const Message premium{"Message-ID: <12@x>\r\nFrom: <ann@x.org>\r\nSubject: 1-900-555-0199\r\n"
                        "Authentication-Results: mx.x.net; dkim=pass header.d=x.org\r\n",
                        "X-Saved\r\n"};
  FetchSettings settings = Settings(false, true);
  settings.TrustedAuthServId = "mx.x.net";
  settings.DeniedNumbers = "1900*";
  settings.MaxFaxesPerSenderPerHour = 1;
  platform::testing::TempDir dir;
  pipeline::FaxCounts counts(dir / "faxcounts.txt");
  MemoryFile file;
  Mailbox mailbox({forged, vouched, premium, vouched});
  mailbox.ListIds({"id1", "id2", "id3", "id4"});
  MessageMemory memory = file.Loaded();
  RecordingErrorMail error_mail;
  const RunResult run = RunOn(mailbox, settings, &memory, &error_mail, &counts);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "top 1 0", "top 2 0", "retr 2",
                                                    "top 3 0", "top 4 0", "dele 2", "quit"}));
  EXPECT_NE(run.log.find("# Sender authorized\r\n# Message 1 not faxed: sender not authenticated\r\n"),
            std::string::npos);
  EXPECT_NE(run.log.find("# Message 3 not faxed: number not allowed: 1-900-555-0199\r\n"), std::string::npos);
  EXPECT_NE(run.log.find("# Message 4 not faxed: too many faxes from this sender: 1 in the last hour (at most 1)\r\n"),
            std::string::npos);
  EXPECT_EQ(error_mail.mails, std::vector<std::string>{});
  EXPECT_EQ(counts.LastHour("ann@x.org"), 1);
  const MessageMemory after = file.Loaded();
  EXPECT_TRUE(after.Known("id1"));
  EXPECT_TRUE(after.Faxed("id2"));
  EXPECT_TRUE(after.Known("id3"));
  EXPECT_FALSE(after.Known("id4")) << "a full hour refuses for now only";
}

// A message that cannot be fetched or walked never stops the run: it gets
// its reason line and the run goes on to its QUIT, so that the DELE of the
// good ones holds. One that could not be fetched is kept on the server and
// remembered, and later runs pass over it; one that could not be stored here
// is kept and fetched again.
TEST(FetchMessagesTest, AMessageThatCannotBeFetchedDoesNotStopTheRun) {
  const Message store_fails{"Message-ID: <10@x>\r\nFrom: <ann@x.org>\r\nSubject: 123\r\n",
                            "X-Saved\r\nX-Store-Fails\r\n"};
  struct Row {
    const char* name;
    Message second;
    std::function<void(TableServer&)> fault;
    const char* reason;
    bool remembered;  // passed over by the next run
    std::vector<std::string> mails;
    const char* store_fault = "";  // a fault of this side: the run fails after its QUIT
  };
  const std::vector<Row> rows = {
      {"RETR refused", kFaxWithFile, [](TableServer& s) { s.On("retr 2", {Piece("-ERR broken\r\n")}); },
       "# Message 2 not faxed: Retrieve refused\r\n", true, {"ann@x.org|"}},
      {"longer than announced", kLongerThanAnnounced, [](TableServer&) {},
       "# Message 2 not faxed: too large: more than 65551 bytes (LIST announced 10)\r\n", true, {"ann@x.org|"}},
      {"not stored here", store_fails, [](TableServer&) {},
       "# Message 2 not faxed: not stored: Write temp/a.pdf: no space left\r\n", false, {},
       "Write temp/a.pdf: no space left"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryFile file;
    Mailbox mailbox({kFaxWithFile, row.second, kFaxWithFile});
    mailbox.ListIds({"id1", "id2", "id3"});
    row.fault(mailbox.server);
    MessageMemory memory = file.Loaded();
    RecordingErrorMail error_mail;
    const RunResult run = RunOn(mailbox, Settings(true, false), &memory, &error_mail);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0",
                                                      "retr 2", "top 3 0", "retr 3", "dele 1",
                                                      "dele 3", "quit"}))
        << "kept on the server even under DeleteAll";
    EXPECT_NE(run.log.find(row.reason), std::string::npos) << run.log;
    EXPECT_EQ(error_mail.mails, row.mails);
    EXPECT_EQ(run.store_fault, row.store_fault);
    EXPECT_EQ(file.Loaded().Known("id2"), row.remembered);

    Mailbox next({row.second});
    next.ListIds({"id2"});
    MessageMemory again = file.Loaded();
    const RunResult later = RunOn(next, Settings(true, false), &again);
    const std::vector<std::string> passed{"stat", "uidl", "list", "quit"};
    if (row.remembered)
      EXPECT_EQ(later.commands, passed);
    else
      EXPECT_NE(later.commands, passed);
  }
}

// Each step of a store is in the state file before the next one begins, so
// that a run killed at any moment leaves a state the next run can settle:
// "storing" before the first file, "tasked" once a task has its name, then
// the outcome. A message cut off is remembered, so that it stops no later
// run.
TEST(FetchMessagesTest, TheStoreOfEachMessageIsFramedInTheStateFile) {
  MemoryFile file;
  Mailbox mailbox({kFaxWithFile, kFaxWithoutFile, kFaxWithFile});
  mailbox.ListIds({"id1", "id2", "id3"});
  mailbox.server.On("retr 3", {Piece("+OK\r\nX-Saved\r\n")});  // then silence
  MessageMemory memory = file.Loaded();
  const RunResult run = RunOn(mailbox, Settings(false, true), &memory);
  EXPECT_EQ(run.error, "Talk timeout");
  EXPECT_NE(run.log.find("# Message 3 not faxed: cut off: Talk timeout\r\n"), std::string::npos);
  const std::string text = platform::ReadWholeFile(file.path());
  EXPECT_EQ(text.substr(text.find("id1 storing")),
            "id1 storing\r\nid1 tasked 00000001.tsk\r\nid1 faxed\r\nid2 storing\r\nid2 kept\r\nid3 storing\r\nid3 failed\r\n");
  const MessageMemory after = file.Loaded();
  EXPECT_TRUE(after.Faxed("id1"));
  EXPECT_TRUE(after.Failed("id3"));
  EXPECT_TRUE(after.Unsettled().empty());
}

// A store that an interrupted run could not settle (another mailpull was
// running) is neither fetched nor deleted until a run settles it.
TEST(FetchMessagesTest, AnUnsettledStoreIsLeftAlone) {
  MemoryFile file;
  platform::WriteWholeFile(file.path(), "id1 storing\r\n");
  Mailbox mailbox({kFaxWithFile});
  mailbox.ListIds({"id1"});
  MessageMemory memory = file.Loaded();
  const RunResult run = RunOn(mailbox, Settings(true, false), &memory);
  EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "uidl", "list", "quit"}));
  EXPECT_NE(run.log.find("# Message 1 not faxed: stored by an interrupted run, not settled yet\r\n"),
            std::string::npos);
}

// A server that does not list every size at once is asked for the size of
// each message it retrieves.
TEST(FetchMessagesTest, WithoutAWholeListEachMessageIsListed) {
  Mailbox mailbox({kFaxWithFile, kStranger});
  mailbox.server.On("list", {Piece("-ERR\r\n")});
  const RunResult run = RunOn(mailbox, Settings(false, false));
  EXPECT_EQ(run.commands, (std::vector<std::string>{"stat", "list", "top 1 0", "list 1", "retr 1", "top 2 0", "quit"}));
}

}  // namespace
}  // namespace pm::mailpull
