#include "mailpull/pop3_dialogue.h"

#include <gtest/gtest.h>

#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"

namespace pm::mailpull {
namespace {

using testing::Close;
using testing::Event;
using testing::MemoryLog;
using testing::Piece;
using testing::RecordingWalks;
using testing::ScriptedConnection;

struct Fixture {
  explicit Fixture(std::vector<Event> events) : connection(std::move(events)) {
    session.Log = &log;
    session.Connection = &connection;
  }
  ScriptedConnection connection;
  MemoryLog log;
  FetchSession session;
};

TEST(ReplyCompleteTest, StopRules) {
  struct Row {
    const char* name;
    std::string reply;
    bool multi_line;
    bool complete;
  };
  const Row rows[] = {
      {"one line", "+OK\r\n", false, true},
      {"line without end", "+OK 2 20", false, false},
      {"CR only so far", "+OK\r", false, false},
      {"two lines, single mode, not the end", "+OK\r\nPLAIN\r\n", false, false},
      {"list ended by dot, single mode", "+OK\r\nPLAIN\r\n.\r\n", false, true},
      {"multi-line waits past the status line", "+OK\r\n", true, false},
      {"multi-line ends with dot line", "+OK\r\nSubject: x\r\n\r\n.\r\n", true, true},
      {"negative reply is one line in multi-line mode", "-ERR no such message\r\n", true, true},
      {"empty", "", true, false},
      {"dot line alone is no end", ".\r\n", true, false},
      {"end split before the last LF", "+OK\r\n.\r", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReplyComplete(row.reply, row.multi_line), row.complete);
  }
}

TEST(EchoedCommandTest, HidesTheLastCharacters) {
  struct Row {
    const char* command;
    std::size_t hidden;
    const char* echo;
  };
  const Row rows[] = {
      {"pass secret", 6, "pass ******"},
      {"user tim", 0, "user tim"},
      {"pass ", 0, "pass "},
      {"abc", 9, "***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(EchoedCommand(row.command, row.hidden), row.echo);
  }
}

TEST(TalkTest, GathersPiecesUntilTheReplyIsComplete) {
  struct Row {
    const char* name;
    std::vector<Event> pieces;  // a last piece "EXTRA" must stay unread
    bool multi_line;
    std::string reply;
    bool positive;
  };
  const std::vector<Row> rows = {
      {"whole line", {Piece("+OK 2 320\r\n"), Piece("EXTRA")}, false, "+OK 2 320\r\n", true},
      {"split in the text", {Piece("+OK 2"), Piece(" 320\r\n"), Piece("EXTRA")}, false, "+OK 2 320\r\n", true},
      {"CR and LF in two pieces", {Piece("+OK\r"), Piece("\n"), Piece("EXTRA")}, false, "+OK\r\n", true},
      {"negative", {Piece("-ERR no\r\n"), Piece("EXTRA")}, false, "-ERR no\r\n", false},
      {"multi-line, end split after CR LF",
       {Piece("+OK\r\nFrom: <a@b>\r\n"), Piece(".\r\n"), Piece("EXTRA")}, true,
       "+OK\r\nFrom: <a@b>\r\n.\r\n", true},
      {"multi-line, end split inside the dot line",
       {Piece("+OK\r\nFrom: <a@b>\r\n\r\n."), Piece("\r"), Piece("\n"), Piece("EXTRA")}, true,
       "+OK\r\nFrom: <a@b>\r\n\r\n.\r\n", true},
      {"multi-line refused in one line", {Piece("-ERR no such message\r\n"), Piece("EXTRA")}, true,
       "-ERR no such message\r\n", false},
      {"server closes mid-reply", {Piece("+OK\r\nFrom:"), Close()}, true, "+OK\r\nFrom:", true},
      {"server closes before anything", {Close()}, false, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.pieces);
    EXPECT_EQ(Talk(f.session, "top 1 0", row.multi_line), row.positive);
    EXPECT_EQ(f.session.Reply, row.reply);
    EXPECT_EQ(f.connection.sent(), "top 1 0\r\n");
    EXPECT_EQ(f.log.text(), "< top 1 0\r\n" + row.reply);
    const bool extra_left = !row.pieces.empty() && row.pieces.back().data == "EXTRA";
    EXPECT_EQ(f.connection.Unread(), extra_left ? 1u : 0u);
  }
}

TEST(TalkTest, MechanismListIsReadWholeInMultiLineMode) {
  Fixture f({Piece("+OK\r\n"), Piece("PLAIN\r\nLOGIN\r\n"), Piece(".\r\n"), Piece("EXTRA")});
  EXPECT_TRUE(Talk(f.session, "auth", true));
  EXPECT_EQ(f.session.Reply, "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n");
  EXPECT_EQ(f.connection.Unread(), 1u);
}

TEST(TalkTest, SilenceIsTalkTimeoutAndKeepsWhatCame) {
  Fixture f({Piece("+OK\r\nFrom: <a@b>\r\n")});
  try {
    Talk(f.session, "top 1 0", true);
    FAIL() << "no error";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "Talk timeout");
  }
  EXPECT_EQ(f.session.Reply, "+OK\r\nFrom: <a@b>\r\n");
}

TEST(TalkTest, PasswordIsEchoedAsStars) {
  Fixture f({Piece("+OK\r\n")});
  Talk(f.session, "pass abcdef", false, 6);
  EXPECT_EQ(f.log.text(), "< pass ******\r\n+OK\r\n");
  EXPECT_EQ(f.connection.sent(), "pass abcdef\r\n");
}

TEST(ParseStatReplyTest, ReadsCountAndSize) {
  struct Row {
    const char* name;
    const char* reply;
    bool ok;
    int32_t count;
    int32_t size;
  };
  const Row rows[] = {
      {"plain", "+OK 3 4096\r\n", true, 3, 4096},
      {"empty mailbox", "+OK 0 0\r\n", true, 0, 0},
      {"blanks around", "  +OK 12 34  \r\n", true, 12, 34},
      {"count only", "+OK 3\r\n", false, 0, 0},
      {"word for count", "+OK three 4096\r\n", false, 0, 0},
      {"word after size", "+OK 3 4096 octets\r\n", false, 0, 0},
      {"status alone", "+OK\r\n", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"size beyond 32 bits", "+OK 1 4294967296\r\n", false, 0, 0},
      {"largest size", "+OK 1 2147483647\r\n", true, 1, 2147483647},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t count = 0;
    int32_t size = 0;
    EXPECT_EQ(ParseStatReply(row.reply, count, size), row.ok);
    EXPECT_EQ(count, row.count);
    EXPECT_EQ(size, row.size);
  }
}

TEST(RetrieveMessageTest, CutsLinesAcrossPieces) {
  struct Row {
    const char* name;
    std::vector<Event> pieces;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"one piece", {Piece("+OK 20 octets\r\nSubject: a\r\n\r\nbody\r\n.\r\n")},
       {"+OK 20 octets", "Subject: a", "", "body", "."}},
      {"line split across pieces", {Piece("+OK\r\nSubj"), Piece("ect: a\r\n.\r\n")},
       {"+OK", "Subject: a", "."}},
      {"CR and LF apart", {Piece("+OK\r"), Piece("\nbody\r"), Piece("\n.\r\n")}, {"+OK", "body", "."}},
      {"final CR LF dot CR LF split", {Piece("+OK\r\nbody\r"), Piece("\n."), Piece("\r\n")},
       {"+OK", "body", "."}},
      {"stuffing dots", {Piece("+OK\r\n..\r\n...x\r\n.y\r\n.\r\n")}, {"+OK", ".", "..x", "y", "."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Event> pieces = row.pieces;
    pieces.push_back(Piece("EXTRA"));
    Fixture f(pieces);
    RecordingWalks walks(true);
    EXPECT_TRUE(RetrieveMessage(f.session, 7, false, walks).FileSaved);
    EXPECT_EQ(f.connection.sent(), "retr 7\r\n");
    EXPECT_EQ(f.log.text(), "< retr 7\r\n");
    ASSERT_EQ(walks.messages().size(), 1u);
    EXPECT_EQ(walks.messages()[0].lines, row.lines);
    EXPECT_TRUE(walks.messages()[0].finished);
    EXPECT_EQ(f.connection.Unread(), 1u);
    EXPECT_EQ(f.session.Reply, "");
  }
}

TEST(RetrieveMessageTest, FullLoggingWritesEveryLineAsReceived) {
  Fixture f({Piece("+OK\r\n..dots\r\n.\r\n")});
  RecordingWalks walks(false);
  EXPECT_FALSE(RetrieveMessage(f.session, 1, true, walks).FileSaved);
  EXPECT_EQ(f.log.text(), "< retr 1\r\n+OK\r\n..dots\r\n.\r\n");
}

TEST(RetrieveMessageTest, EndsAtOnceWhenTheReplyCannotComplete) {
  struct Row {
    const char* name;
    std::vector<Event> pieces;
    const char* error;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"refused", {Piece("-ERR no such message\r\n"), Piece("EXTRA")}, "Retrieve refused",
       {"-ERR no such message"}},
      {"closed before the end", {Piece("+OK\r\nbody\r\n"), Close()}, "Connection closed",
       {"+OK", "body"}},
      {"silent before the end", {Piece("+OK\r\nbody\r\n")}, "Talk timeout", {"+OK", "body"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.pieces);
    RecordingWalks walks;
    try {
      RetrieveMessage(f.session, 3, false, walks);
      ADD_FAILURE() << "no error";
    } catch (const FetchError& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
    ASSERT_EQ(walks.messages().size(), 1u);
    EXPECT_EQ(walks.messages()[0].lines, row.lines);
    EXPECT_TRUE(walks.messages()[0].abandoned);
  }
}

// What a broken or hostile server sends: each reply ends the run with an
// error at its bound, and the log keeps only a bounded prefix.
TEST(TalkTest, BoundsWhatTheServerSends) {
  const std::string long_line(kMaxReplyLineBytes + 1, 'x');
  std::string many_lines = "+OK\r\n";
  while (many_lines.size() <= kMaxMultiLineBytes) many_lines += "X-Header: " + std::string(70, 'h') + "\r\n";
  struct Row {
    const char* name;
    std::vector<Event> pieces;
    bool multi_line;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"STAT line that never ends", {Piece("+OK 1 "), Piece(long_line)}, false,
       "Reply line longer than 65536 bytes"},
      {"long line inside a TOP reply", {Piece("+OK\r\nSubject: "), Piece(long_line)}, true,
       "Reply line longer than 65536 bytes"},
      {"TOP reply that never ends", {Piece(many_lines)}, true, "Reply longer than 1048576 bytes"},
      {"endless lines after a status line", {Piece("+OK\r\nA\r\n"), Piece(many_lines)}, false,
       "Reply longer than 1048576 bytes"},
      {"a line just within the bound", {Piece("+OK " + std::string(kMaxReplyLineBytes - 6, 'x') + "\r\n")}, false,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.pieces);
    std::string error;
    try {
      Talk(f.session, "stat", row.multi_line);
    } catch (const FetchError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error);
    EXPECT_LE(f.log.text().size(), kLoggedReplyBytes + 200);
  }
}

// Found by the fuzz target of the replies: a reply that arrives a byte at a
// time was searched from its start for every byte.
TEST(TalkTest, ALineArrivingAByteAtATimeMeetsItsBound) {
  std::vector<Event> bytes;
  bytes.push_back(Piece("+OK 1 "));
  for (std::size_t i = 0; i < kMaxReplyLineBytes; ++i) bytes.push_back(Piece("1"));
  Fixture talk(bytes);
  EXPECT_THROW(Talk(talk.session, "stat", false), FetchError);
  bytes.front() = Piece("+OK\r\n");
  Fixture retrieve(bytes);
  RecordingWalks walks;
  EXPECT_THROW(RetrieveMessage(retrieve.session, 1, false, walks), FetchError);
}

TEST(TalkTest, LogKeepsAPrefixOfALongReply) {
  Fixture f({Piece("+OK\r\n" + std::string(kLoggedReplyBytes, 'a') + "\r\n.\r\n")});
  EXPECT_TRUE(Talk(f.session, "top 1 0", true));
  EXPECT_EQ(f.log.text(), "< top 1 0\r\n+OK\r\n" + std::string(kLoggedReplyBytes - 5, 'a') +
                              "\r\n[reply longer than 65536 bytes: the rest is not logged]\r\n");
}

TEST(TalkTest, RunDeadlineEndsTheWait) {
  Fixture f({Piece("+OK\r\n")});
  f.session.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  try {
    Talk(f.session, "stat", false);
    ADD_FAILURE() << "no error";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "Run time limit reached");
  }
}

TEST(RetrieveMessageTest, BoundsTheMessage) {
  struct Row {
    const char* name;
    std::vector<Event> pieces;
    int64_t max_bytes;
    std::string error;
  };
  const std::vector<Row> rows = {
      // A line of a message is bounded by the message: one that never ends
      // is waited for until the server falls silent.
      {"line that never ends", {Piece("+OK\r\n"), Piece(std::string(kMaxReplyLineBytes + 1, 'Q'))},
       kMaxMessageBytes, "Talk timeout"},
      {"exactly the bound", {Piece("+OK\r\nQUJD\r\n.\r\n")}, 14, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.pieces);
    RecordingWalks walks;
    std::string error;
    try {
      RetrieveMessage(f.session, 1, false, walks, row.max_bytes);
    } catch (const FetchError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error);
    ASSERT_EQ(walks.messages().size(), 1u);
    EXPECT_EQ(walks.messages()[0].abandoned, !row.error.empty());
  }
}

// A PDF encoded on one line: the line is far longer than a reply line may
// be, and is walked whole, as it arrives in the pieces of a real server.
TEST(RetrieveMessageTest, ALineOfAMessageIsBoundedOnlyByTheMessage) {
  const std::string line(3 * 1024 * 1024 + 7, 'Q');
  const std::string reply = "+OK\r\n" + line + "\r\nnext\r\n.\r\n";
  std::vector<Event> pieces;
  for (std::size_t at = 0; at < reply.size(); at += 32 * 1024) pieces.push_back(Piece(reply.substr(at, 32 * 1024)));
  Fixture f(pieces);
  RecordingWalks walks(true);
  const RetrievedMessage retrieved = RetrieveMessage(f.session, 1, false, walks);
  EXPECT_TRUE(retrieved.FileSaved);
  EXPECT_FALSE(retrieved.TooLarge);
  ASSERT_EQ(walks.messages().size(), 1u);
  ASSERT_EQ(walks.messages()[0].lines.size(), 4u);
  EXPECT_EQ(walks.messages()[0].lines[1].size(), line.size());
  EXPECT_EQ(walks.messages()[0].lines[2], "next");

  // Over the message's bound the same line makes the message too large, not
  // the run's end.
  Fixture bounded(pieces);
  RecordingWalks again(true);
  const RetrievedMessage too_large = RetrieveMessage(bounded.session, 1, false, again, 1024 * 1024);
  EXPECT_TRUE(too_large.TooLarge);
  EXPECT_FALSE(too_large.FileSaved);
}

// A walk that cannot store its message reports why; the reply was read to
// its end, so the connection is ready for the next command.
TEST(RetrieveMessageTest, AStoreThatFailsIsReportedNotThrown) {
  Fixture f({Piece("+OK\r\nX-Saved\r\nX-Store-Fails\r\n.\r\n"), Piece("EXTRA")});
  RecordingWalks walks;
  const RetrievedMessage retrieved = RetrieveMessage(f.session, 1, false, walks);
  EXPECT_EQ(retrieved.StoreError, "Write temp/a.pdf: no space left");
  EXPECT_FALSE(retrieved.FileSaved);
  EXPECT_EQ(f.connection.Unread(), 1u);
}

// A reply that passes its bound is walked no further and read to its end
// line, so that the next command gets its own reply. The bound is 12 bytes:
// "+OK\r\nQUJD\r\n" is 11 of them.
TEST(RetrieveMessageTest, TooLargeMessageIsSkippedToItsEnd) {
  struct Row {
    const char* name;
    std::vector<Event> pieces;              // the peer sends "EXTRA" after them, which must stay unread
    std::vector<std::string> walked;        // lines handed to the walk (and logged) before the bound
    bool rest_unread;                       // the end line had not come with the piece that passed it
  };
  const std::vector<Row> rows = {
      {"end line in a later piece", {Piece("+OK\r\nQUJD\r\n"), Piece("QUJD\r\nQUJD\r\n"), Piece(".\r\n")},
       {"+OK", "QUJD"}, true},
      {"end line in the piece that passes the bound", {Piece("+OK\r\nQUJD\r\n"), Piece("QUJD\r\n.\r\n")},
       {"+OK", "QUJD"}, false},
      {"end line split over three pieces", {Piece("+OK\r\nQUJD\r\n"), Piece("QUJD\r\n."), Piece("\r"), Piece("\n")},
       {"+OK", "QUJD"}, true},
      {"end line split before its dot", {Piece("+OK\r\nQUJD\r\n"), Piece("QUJD\r"), Piece("\n.\r\n")},
       {"+OK", "QUJD"}, true},
      {"a stuffed dot line is no end", {Piece("+OK\r\nQUJD\r\n"), Piece("QUJD\r\n..\r\n"), Piece("x\r\n.\r\n")},
       {"+OK", "QUJD"}, true},
      {"the first piece passes the bound", {Piece("+OK\r\nQUJDQUJDQUJD\r\n"), Piece(".\r\n")}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Event> pieces = row.pieces;
    pieces.push_back(Piece("EXTRA"));
    Fixture f(pieces);
    RecordingWalks walks(true);
    RetrievedMessage retrieved = RetrieveMessage(f.session, 1, true, walks, 12);
    EXPECT_TRUE(retrieved.TooLarge);
    EXPECT_FALSE(retrieved.FileSaved);
    EXPECT_EQ(retrieved.RestUnread, row.rest_unread);
    ASSERT_EQ(walks.messages().size(), 1u);
    EXPECT_EQ(walks.messages()[0].lines, row.walked);
    EXPECT_TRUE(walks.messages()[0].abandoned);

    SkipRestOfMessage(f.session, retrieved);
    EXPECT_FALSE(retrieved.RestUnread);
    EXPECT_EQ(f.connection.Unread(), 1u) << "the skip read past the end line";
    EXPECT_EQ(f.session.Reply, "");
    std::string logged = "< retr 1\r\n";
    for (const std::string& line : row.walked) logged += line + "\r\n";
    EXPECT_EQ(f.log.text(), logged) << "the skipped part is not logged";
  }
}

// Sends a status line, then pieces of 1 MiB for ever.
class EndlessConnection : public ScriptedConnection {
 public:
  Received Receive(std::string& piece) override {
    piece = status_sent_ ? block_ : "+OK\r\n";
    status_sent_ = true;
    return Received::Data;
  }

 private:
  bool status_sent_ = false;
  std::string block_ = std::string(1u << 20, 'A');
};

TEST(RetrieveMessageTest, SkippingEndsWhenTheEndCannotBeFound) {
  struct Row {
    const char* name;
    std::vector<Event> pieces;
    bool deadline_passes;  // the run's deadline passes after the bound was met
    const char* error;
  };
  const std::vector<Row> rows = {
      {"closed while skipping", {Piece("+OK\r\nQUJDQUJDQUJD\r\n"), Piece("QUJD\r\n"), Close()}, false,
       "Connection closed"},
      {"silent while skipping", {Piece("+OK\r\nQUJDQUJDQUJD\r\n"), Piece("QUJD\r\n")}, false, "Talk timeout"},
      {"run deadline while skipping", {Piece("+OK\r\nQUJDQUJDQUJD\r\n"), Piece("QUJD\r\n.\r\n")}, true,
       "Run time limit reached"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.pieces);
    RecordingWalks walks;
    RetrievedMessage retrieved = RetrieveMessage(f.session, 1, false, walks, 12);
    ASSERT_TRUE(retrieved.RestUnread);
    if (row.deadline_passes) f.session.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    try {
      SkipRestOfMessage(f.session, retrieved);
      ADD_FAILURE() << "no error";
    } catch (const FetchError& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

TEST(RetrieveMessageTest, AMessageThatNeverEndsMeetsTheSkipBound) {
  EndlessConnection connection;
  MemoryLog log;
  FetchSession session;
  session.Log = &log;
  session.Connection = &connection;
  RecordingWalks walks;
  RetrievedMessage retrieved = RetrieveMessage(session, 1, false, walks, RetrieveLimit(100));
  ASSERT_TRUE(retrieved.RestUnread);
  try {
    SkipRestOfMessage(session, retrieved);
    ADD_FAILURE() << "no error";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "Message longer than 1073741824 bytes");
  }
  EXPECT_GT(retrieved.ReceivedBytes, kMaxSkippedMessageBytes);
  EXPECT_LE(retrieved.ReceivedBytes, kMaxSkippedMessageBytes + (1 << 20));
  EXPECT_LE(session.Reply.size(), 5u) << "skipped bytes were kept";
  EXPECT_LE(log.text().size(), 100u);
}

TEST(RetrieveLimitTest, AnnouncedSizeAndAMarginUnderTheCap) {
  EXPECT_EQ(RetrieveLimit(-1), kMaxMessageBytes);
  EXPECT_EQ(RetrieveLimit(0), 64 * 1024);
  EXPECT_EQ(RetrieveLimit(100000), 100000 + 50000 + 64 * 1024);
  EXPECT_EQ(RetrieveLimit(30000000), kMaxMessageBytes);
  EXPECT_EQ(RetrieveLimit(INT64_MAX), kMaxMessageBytes);
}

TEST(ParseListReplyTest, TakesTheSize) {
  const struct {
    const char* reply;
    bool ok;
    int64_t size;
  } rows[] = {
      {"+OK 1 1234\r\n", true, 1234},
      {"+OK 3 200 octets\r\n", true, 200},
      {"-ERR no such message\r\n", false, -1},
      {"+OK 1\r\n", false, -1},
      {"+OK 1 -5\r\n", false, -1},
      {"+OK 1 99999999999\r\n", false, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    int64_t size = -1;
    EXPECT_EQ(ParseListReply(row.reply, size), row.ok);
    EXPECT_EQ(size, row.size);
  }
}

}  // namespace
}  // namespace pm::mailpull
