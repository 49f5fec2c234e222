// The SMTP dialogue wired into the server's connection events: the
// conversation over a fake connection, the pipeline writing into the test's
// data folder, the start of the fax application, and settings that a
// reconfigure changes under open connections.
#include "smtpserver/smtp_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailcodec/charsets.h"
#include "platform/dir_list.h"
#include "platform/fs.h"
#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/server_fixture.h"

namespace pm::smtpserver {
namespace {

using testing::FakeConnection;
using testing::FakeListeningSocket;
using testing::HostCalls;

class CharsetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { codec::InitCharsetTable(); }
  void TearDown() override { codec::ReleaseCharsetTable(); }
};
const auto* const kCharsets = ::testing::AddGlobalTestEnvironment(new CharsetEnvironment);

const std::string kSender = "a@b.example";

struct Attachment {
  std::string file_name;
  bool disposition_attachment = true;  // Content-Disposition: attachment
};

// A fax mail with a text part and the attachments, each "%PDF-1.4" and a
// line end in base64, ending with its end-of-data line.
std::string FaxMail(const std::vector<Attachment>& attachments) {
  std::string mail =
      "From: Ivan <a@b.example>\r\n"
      "Subject: Fax\r\n"
      "Content-Type: multipart/mixed; boundary=\"bound\"\r\n"
      "\r\n"
      "--bound\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "Please fax the attached document.\r\n";
  for (const Attachment& attachment : attachments) {
    mail += "--bound\r\nContent-Type: application/octet-stream; name=\"" + attachment.file_name + "\"\r\n";
    if (attachment.disposition_attachment)
      mail += "Content-Disposition: attachment; filename=\"" + attachment.file_name + "\"\r\n";
    mail += "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
  }
  return mail + "--bound--\r\n.\r\n";
}

const std::string kEnvelope = "EHLO client.example\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<1@fax.example>\r\nDATA\r\n";

class ConnectionTest : public testing::ServerTest {
 protected:
  ConnectionTest() { HostCalls().users = {kSender}; }

  std::shared_ptr<FakeConnection> Connect() {
    std::shared_ptr<FakeConnection> client = Smtp()->Connect();
    Replies(*client);  // the greeting
    return client;
  }

  // Hands `bytes` to the read event; the reply lines it sent.
  std::vector<std::string> Say(FakeConnection& client, const std::string& bytes) {
    Smtp()->Receive(client, bytes);
    return Replies(client);
  }

  static std::vector<std::string> Replies(FakeConnection& client) { return smtp::testing::TakeLines(client.received); }

  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names = platform::ListDirectoryNames(folder_.dir() + folder);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Tasks() const {
    std::vector<std::string> tasks;
    for (const std::string& name : Names("spool")) tasks.push_back(folder_.Read("spool/" + name));
    return tasks;
  }
  std::string FaxApplication() const { return folder_.dir() + "app/pelmora.exe /h"; }
};

TEST_F(ConnectionTest, AConversationBecomesATaskAndStartsTheFaxApplication) {
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  EXPECT_EQ(Replies(*client), std::vector<std::string>{"220 mx.test ESMTP Ostrel Fri, 18 Dec 2026 10:26:32 +0300"});

  EXPECT_EQ(Say(*client, kEnvelope + FaxMail({{"doc.pdf"}}) + "QUIT\r\n"),
            (std::vector<std::string>{"250-mx.test Hello client.example [127.0.0.1]", "250-SIZE 31457280",
                                      "250-8BITMIME", "250 HELP", "250 a@b.example OK", "250 1@fax.example OK",
                                      "354 End data with <CR><LF>.<CR><LF>", "250 OK", "221 Bye"}));

  EXPECT_FALSE(client->connected());
  EXPECT_EQ(client->data, nullptr);
  EXPECT_TRUE(Smtp()->Connections().empty());
  const std::string saved = folder_.dir() + "temp" + platform::kPathSeparator + "doc.pdf";
  EXPECT_EQ(folder_.Read("temp/doc.pdf"), "%PDF-1.4\n");
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"/del /s /t:1@fax.example /email:a@b.example /f:\"" + saved +
                                               "\"\r\n"}));
  EXPECT_TRUE(HostCalls().error_mails.empty());
  EXPECT_EQ(HostCalls().process_tests, std::vector<std::string>{"1 pelmora.exe"});
  EXPECT_EQ(env_.started, std::vector<std::string>{FaxApplication()});

  const std::vector<std::string> log = LogFrom("100 Client connected. IP = 127.0.0.1");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.at(1), "100 < 220 mx.test ESMTP Ostrel Fri, 18 Dec 2026 10:26:32 +0300");
  EXPECT_EQ(log.at(2), "100 > EHLO client.example");
  EXPECT_NE(std::find(log.begin(), log.end(), "100 Valid attachment exist."), log.end());
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"100 > QUIT", "100 < 221 Bye", "100 Client disconnect"}));
}

// Messages stored off the program's thread, and data decoded with them.
class BackgroundStoreTest : public ConnectionTest {
 protected:
  // A message and QUIT from one client while another is connected; the
  // client leaves before the store's answer when `leaves`. Its log lines.
  std::vector<std::string> StoreWithAnotherClient(bool leaves) {
    Start();
    std::shared_ptr<FakeConnection> other = Connect();
    std::shared_ptr<FakeConnection> client = Connect();
    const std::vector<std::string> replies = Say(*client, kEnvelope + FaxMail({{"doc.pdf"}}) + "QUIT\r\n");
    EXPECT_EQ(replies.back(), "354 End data with <CR><LF>.<CR><LF>");
    EXPECT_EQ(Tasks().size(), 1u);  // stored, not yet answered
    if (leaves) client->Close();
    EXPECT_EQ(env_.FinishBackground(), 1u);
    if (!leaves) {
      EXPECT_EQ(Replies(*client), (std::vector<std::string>{"250 OK", "221 Bye"}));
    }
    EXPECT_FALSE(client->connected());
    EXPECT_TRUE(HostCalls().error_mails.empty());
    other->Close();
    return LinesOf(*client);
  }
  // The full-log texts of one client's connection, without its handle.
  std::vector<std::string> LinesOf(const FakeConnection& client) const {
    const std::string handle = std::to_string(client.handle()) + " ";
    std::vector<std::string> lines;
    for (const std::string& line : LogFrom(handle + "Client connected. IP = 127.0.0.1"))
      if (line.compare(0, handle.size(), handle) == 0) lines.push_back(line.substr(handle.size()));
    return lines;
  }
  static bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const std::string& line : wanted)
      if ((at = std::find(at, lines.end(), line)) == lines.end()) return false;
    return true;
  }
};

// With another connection open, data lines wait to be decoded until the
// end of the message, but the log keeps the order of decoding them as they
// come: a line the connection logs meanwhile (here the long data line of
// the second piece) comes after the walker's lines of the first piece and
// before those of the second.
TEST_F(BackgroundStoreTest, TheLogKeepsTheOrderOfDecodingOnArrival) {
  Start();
  std::shared_ptr<FakeConnection> other = Connect();
  std::shared_ptr<FakeConnection> client = Connect();
  const std::string mail = FaxMail({{"doc.pdf"}});
  const std::size_t second = mail.find("Please fax");
  Say(*client, kEnvelope + mail.substr(0, second));
  std::string rest = mail.substr(second);
  rest.insert(0, std::string(9000, 'x') + "\r\n");
  EXPECT_EQ(Say(*client, rest), std::vector<std::string>{});  // the store's answer waits
  env_.FinishBackground();
  EXPECT_EQ(Replies(*client), std::vector<std::string>{"250 OK"});
  EXPECT_TRUE(InOrder(LinesOf(*client), {"Begin boundary: --bound", "Long data line of 9000 bytes",
                                         "Starting decode file: doc.pdf", "Finish data transfer",
                                         "Valid attachment exist.", "< 250 OK"}));
}

// With another connection open the message is stored off the program's
// thread: its reply and the lines behind it wait, and its log lines come
// between the end of the data and the reply.
TEST_F(BackgroundStoreTest, TheReplyAndTheLinesBehindItWaitForTheStore) {
  const std::vector<std::string> lines = StoreWithAnotherClient(false);
  EXPECT_TRUE(InOrder(lines, {"Finish data transfer", "Valid attachment exist.", "< 250 OK", "> QUIT", "< 221 Bye",
                              "Client disconnect"}));
}

// A client that leaves before the answer still has its message stored and
// disposed of; its disconnect keeps the session aside until the store answers.
TEST_F(BackgroundStoreTest, AClientThatLeavesFirstKeepsItsMessage) {
  const std::vector<std::string> lines = StoreWithAnotherClient(true);
  EXPECT_TRUE(InOrder(lines, {"Finish data transfer", "Valid attachment exist.",
                              "SendCommand: Socket not connected (< 250 OK)", "Client disconnect"}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "> QUIT"), 0);
}

// The lines of one event reach the file together when its handler returns;
// the full-log clients hear each line at once.
TEST_F(ConnectionTest, LinesOfAnEventReachTheFileWhenTheEventEnds) {
  WriteIni("LogPort1=5557\n");
  Start();
  std::shared_ptr<FakeConnection> watcher = env_.ListenerOn(5557)->Connect();
  std::shared_ptr<FakeConnection> client = Connect();
  std::vector<std::string> file_during;
  std::string heard_during;
  client->on_send = [&](std::string_view) {
    file_during = Log();
    heard_during = watcher->received;
  };
  const std::size_t before = Log().size();
  Say(*client, "NOOP\r\n");
  EXPECT_EQ(file_during.size(), before);
  EXPECT_NE(heard_during.find("> NOOP"), std::string::npos);
  const std::vector<std::string> after = Log();
  EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
            (std::vector<std::string>{"100 > NOOP", "100 < 250 OK"}));
}

TEST_F(ConnectionTest, FaxApplicationIsStartedOnlyWhenItDoesNotRun) {
  struct Row {
    const char* name;
    int32_t running;
    bool start_fails;
    std::vector<std::string> started;
  } rows[] = {
      {"not running", 0, false, {FaxApplication()}},
      {"running", 1, false, {}},
      {"start fails, nothing said", 0, true, {FaxApplication()}},
  };
  Start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostCalls().fax_running = row.running;
    env_.start_fails = row.start_fails;
    env_.started.clear();
    Connect()->Close();
    EXPECT_EQ(env_.started, row.started);
    EXPECT_EQ(Log().back().substr(4), "Client disconnect");
  }
}

TEST_F(ConnectionTest, MissingTestProcessExecIsLoggedAndNothingStarts) {
  env_.symbols.erase("TestProcessExec");
  Start();
  Connect()->Close();
  EXPECT_EQ(LogFrom("100 Client disconnect"),
            (std::vector<std::string>{"100 Client disconnect",
                                      "OnClientDisconnect generate exception: pmf32.dll has no TestProcessExec"}));
  EXPECT_TRUE(env_.started.empty());
}

// A connection that ends without a message has no disposition: pmcommon.dll
// without its function is not even asked; the session is released, the fax
// application is started, and a pending quit still ends the program.
TEST_F(ConnectionTest, NoDispositionAtTheEndOfAConnectionWithoutMessage) {
  env_.symbols.erase("SendErrorEmailToSender");
  Start();
  std::shared_ptr<FakeConnection> client = Connect();
  Say(*client, "HELO client.example\r\n");
  Block().SetCommand(3);
  client->Close();
  EXPECT_EQ(client->data, nullptr);
  for (const std::string& line : Log()) EXPECT_EQ(line.find("OnClientDisconnect generate exception: "), std::string::npos) << line;
  EXPECT_EQ(LogFrom("100 Client disconnect"), std::vector<std::string>{"100 Client disconnect"});
  EXPECT_EQ(env_.started, std::vector<std::string>{FaxApplication()});
  EXPECT_TRUE(server_->TerminateRequested());
}

TEST_F(ConnectionTest, FailedDispositionAfterTheDataIsLoggedOnceByTheReadEvent) {
  env_.symbols.erase("SendErrorEmailToSender");
  Start();
  std::shared_ptr<FakeConnection> client = Connect();
  const std::vector<std::string> replies = Say(*client, kEnvelope + "Subject: no attachment\r\n\r\nHello\r\n.\r\n");
  EXPECT_EQ(replies.back(), "250 OK");
  EXPECT_EQ(Log().back(), "100 OnClientRead: pmcommon.dll has no SendErrorEmailToSender");
  EXPECT_EQ(Say(*client, "NOOP\r\n"), std::vector<std::string>{"250 OK"});
  client->Close();
  EXPECT_EQ(LogFrom("100 Client disconnect").size(), 1u);
}

// The readable-log line of a refused sender (built-in text, Windows-1251:
// "Putting the task into the schedule refused. User %s is not authorised").
std::string NotAuthorisedLine(const std::string& sender) {
  return "\xCF\xEE\xEC\xE5\xF9\xE5\xED\xE8\xE5 \xE7\xE0\xE4\xE0\xED\xE8\xFF \xE2 "
         "\xF0\xE0\xF1\xEF\xE8\xF1\xE0\xED\xE8\xE5 \xEE\xF2\xEA\xEB\xEE\xED\xE5\xED\xEE. "
         "\xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC <" +
         sender + "> \xED\xE5 \xE0\xE2\xF2\xEE\xF0\xE8\xE7\xEE\xE2\xE0\xED";
}

TEST_F(ConnectionTest, SenderIsLookedUpInTheUsersLibrary) {
  const std::string refused = "553 Requested action not taken: mailbox name not allowed";
  struct Row {
    const char* name;
    bool has_function;
    std::string sender;
    std::string reply;
    std::vector<std::string> readable;
  } rows[] = {
      {"known", true, kSender, "250 a@b.example OK", {}},
      {"unknown", true, "x@b.example", refused, {NotAuthorisedLine("x@b.example")}},
      {"no function in the library", false, kSender, refused, {NotAuthorisedLine(kSender)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.has_function) env_.symbols.erase("GetEmailIDByName");
    Start();
    std::shared_ptr<FakeConnection> client = Connect();
    const std::size_t before = ReadableLog().size();
    EXPECT_EQ(Say(*client, "HELO c\r\nMAIL FROM:<" + row.sender + ">\r\n").back(), row.reply);
    const std::vector<std::string> readable = ReadableLog();
    EXPECT_EQ(std::vector<std::string>(readable.begin() + before, readable.end()), row.readable);
    client->Close();
    Stop();
  }
}

// The walker reads the attachment switches and the dialogue FaxDomain at
// every line: a reconfigure between two messages of one open connection
// applies to the second.
TEST_F(ConnectionTest, ReconfiguredSettingsApplyToOpenConnections) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
    std::vector<Attachment> attachments;
    std::size_t tasks;
    std::size_t error_mails;
  } rows[] = {
      {"AllowedExt", "AllowedExt=tif\n", "AllowedExt=pdf\n", {{"doc.pdf"}}, 1, 0},
      {"AttachmentOnly", "AttachmentOnly=1\n", "AttachmentOnly=0\n", {{"doc.pdf", false}}, 1, 0},
      {"QuietIgnoring", "QuietIgnoring=0\n", "QuietIgnoring=1\n", {{"doc.pdf"}, {"run.exe"}}, 1, 0},
      {"MegreFile", "MegreFile=1\n", "MegreFile=0\n", {{"one.pdf"}, {"two.pdf"}}, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteIni(row.before);
    Start();
    std::shared_ptr<FakeConnection> client = Connect();
    Say(*client, kEnvelope);
    WriteIni(row.after);
    Command(4);
    EXPECT_EQ(Say(*client, FaxMail(row.attachments)).back(), "250 OK");
    EXPECT_EQ(Tasks().size(), row.tasks);
    EXPECT_EQ(HostCalls().error_mails.size(), row.error_mails);
    client->Close();
    Stop();
    std::filesystem::remove_all(folder_.path("spool"));
    std::filesystem::remove_all(folder_.path("temp"));
    HostCalls().error_mails.clear();
  }
}

TEST_F(ConnectionTest, FaxDomainFollowsAReconfigure) {
  WriteIni("FaxDomain=fax.example\n");
  Start();
  std::shared_ptr<FakeConnection> client = Connect();
  EXPECT_EQ(Say(*client, "HELO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<1@other.example>\r\n").back(),
            "550 Domain invalid");
  WriteIni("FaxDomain=other.example\n");
  Command(4);
  EXPECT_EQ(Say(*client, "RCPT TO:<1@OTHER.example>\r\n"), std::vector<std::string>{"250 1@OTHER.example OK"});
}


// The logs' size limits hold at every append, not only at a disconnect: a
// client that never leaves cannot make the full log grow past its limit by
// more than the lines of one event.
TEST_F(ConnectionTest, TheFullLogStaysWithinItsLimitWhileAClientStays) {
  constexpr int64_t kLimit = 20000;
  WriteIni("ServerLogFileSize=" + std::to_string(kLimit) + "\n");
  Start();
  std::shared_ptr<FakeConnection> client = Connect();
  std::string noops;
  for (int i = 0; i < 100; ++i) noops += "NOOP\r\n";
  const std::string log = folder_.path("logs/pmsmtpserver.log");
  int64_t largest = 0;
  for (int event = 0; event < 30; ++event) {
    Say(*client, noops);
    largest = std::max(largest, platform::FileSize(log));
  }
  // 200 lines of about 40 bytes an event.
  EXPECT_LE(largest, kLimit + 10000);
  EXPECT_TRUE(folder_.Exists("logs/pmsmtpserver.log.old"));
  EXPECT_EQ(Log().front(), "---------------------- Log truncated ---------------------");
}

// Stores on real worker threads, as in the program.
class WorkerStoreTest : public ConnectionTest {
 protected:
  WorkerStoreTest() { env_.real_workers = true; }

  // Holds every store on its worker until Release().
  void HoldStores() {
    env_.before_store = [this] {
      std::unique_lock<std::mutex> lock(gate_mutex_);
      gate_changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      released_ = true;
    }
    gate_changed_.notify_all();
  }
  // The full-log texts of one client's connection, without its handle.
  std::vector<std::string> LinesOf(const FakeConnection& client) const {
    const std::string handle = std::to_string(client.handle()) + " ";
    std::vector<std::string> lines;
    for (const std::string& line : Log())
      if (line.compare(0, handle.size(), handle) == 0) lines.push_back(line.substr(handle.size()));
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool released_ = false;
};

const std::string kShutdown = "421 4.3.2 mx.test Service not available, closing transmission channel";

// A stop, a port change and the end of the program's loop (a quit, SIGTERM,
// the end of a Windows session) take one road: listening ends, the store
// under way finishes and is answered, a client in its data is told 421,
// and only then are the connections closed.
TEST_F(WorkerStoreTest, AStopLetsTheStoreUnderWayAnswerBeforeTheClose) {
  struct Row {
    const char* name;
    std::function<void()> stop;
  } rows[] = {
      {"stop", [this] { Command(static_cast<int32_t>(ControlCommand::Stop)); }},
      {"port change",
       [this] {
         folder_.Write("pelmora.ini", "[SMTPServer]\nPort=2526\n");
         Command(static_cast<int32_t>(ControlCommand::Reconfigure));
       }},
      {"quit",
       [this] {
         Command(static_cast<int32_t>(ControlCommand::Quit));
         EXPECT_TRUE(server_->TerminateRequested());
         server_->ServerStop();  // what the program does when its loop ends
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteIni("");
    // A slow disk: the stop has to wait for the store.
    env_.before_store = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    Start();
    FakeListeningSocket* smtp = Smtp();
    std::shared_ptr<FakeConnection> idle = Connect();
    std::shared_ptr<FakeConnection> in_data = Connect();
    std::shared_ptr<FakeConnection> storing = Connect();
    EXPECT_EQ(Say(*in_data, kEnvelope).back(), "354 End data with <CR><LF>.<CR><LF>");
    EXPECT_EQ(Say(*storing, kEnvelope + FaxMail({{"doc.pdf"}})).back(), "354 End data with <CR><LF>.<CR><LF>");
    row.stop();
    EXPECT_TRUE(smtp->Connections().empty());
    EXPECT_EQ(Replies(*storing), std::vector<std::string>{"250 OK"});
    EXPECT_EQ(Replies(*in_data), std::vector<std::string>{kShutdown});
    EXPECT_EQ(Replies(*idle), std::vector<std::string>{});
    for (const auto* client : {&idle, &in_data, &storing}) EXPECT_FALSE((*client)->connected());
    EXPECT_EQ(Tasks().size(), 1u);
    const std::vector<std::string> lines = LinesOf(*storing);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"< 250 OK", "Client disconnect"}));
    EXPECT_TRUE(Has(LinesOf(*in_data), "Data transfer not finished, message dropped"));
    EXPECT_EQ(env_.RunDone(), 1u);  // its done-event finds it answered
    Stop();
    std::filesystem::remove_all(folder_.path("spool"));
    std::filesystem::remove_all(folder_.path("temp"));
    std::filesystem::remove(folder_.path("logs/pmsmtpserver.log"));
  }
}

// The stop's wait is bounded: a store still under way then is told 421, and
// its message is answered into the closed connection once the store ends.
TEST_F(WorkerStoreTest, AStoreThatOutlastsTheStopsBoundIsTold421) {
  HoldStores();
  Start();
  server_->set_drain_bound(std::chrono::milliseconds(50));
  std::shared_ptr<FakeConnection> other = Connect();
  std::shared_ptr<FakeConnection> storing = Connect();
  Say(*storing, kEnvelope + FaxMail({{"doc.pdf"}}));
  Command(static_cast<int32_t>(ControlCommand::Stop));
  EXPECT_EQ(Replies(*storing), std::vector<std::string>{kShutdown});
  EXPECT_FALSE(storing->connected());
  EXPECT_FALSE(Has(LinesOf(*storing), "Client disconnect"));
  Release();
  EXPECT_EQ(env_.RunDone(), 1u);
  const std::vector<std::string> lines = LinesOf(*storing);
  EXPECT_TRUE(Has(lines, "Server Stop: the message is still being stored after 50 ms, the client is told 421"));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"SendCommand: Socket not connected (< 250 OK)", "Client disconnect"}));
  EXPECT_EQ(Tasks().size(), 1u);
}

// A client that leaves while its message is stored holds nobody up: its
// disconnect returns at once, the other connections are served, and the
// store's done-event finishes the disconnect.
TEST_F(WorkerStoreTest, ADisconnectDoesNotWaitForTheStore) {
  HoldStores();
  Start();
  std::shared_ptr<FakeConnection> other = Connect();
  std::shared_ptr<FakeConnection> storing = Connect();
  Say(*storing, kEnvelope + FaxMail({{"doc.pdf"}}));
  const auto before = std::chrono::steady_clock::now();
  storing->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(Say(*other, "NOOP\r\n"), std::vector<std::string>{"250 OK"});
  EXPECT_FALSE(Has(LinesOf(*storing), "Client disconnect"));
  Release();
  EXPECT_EQ(env_.RunDone(), 1u);
  const std::vector<std::string> lines = LinesOf(*storing);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"SendCommand: Socket not connected (< 250 OK)", "Client disconnect"}));
  EXPECT_TRUE(Has(lines, "Valid attachment exist."));
  EXPECT_EQ(Tasks().size(), 1u);
  EXPECT_EQ(HostCalls().process_tests.size(), 1u);  // the fax application's check, at the disconnect's end
}

// The end of the server with a session kept aside: it waits for the store
// and releases the session with its lines.
TEST_F(WorkerStoreTest, TheEndOfTheServerFinishesASessionKeptAside) {
  HoldStores();
  Start();
  std::shared_ptr<FakeConnection> other = Connect();
  std::shared_ptr<FakeConnection> storing = Connect();
  Say(*storing, kEnvelope + FaxMail({{"doc.pdf"}}));
  storing->Close();
  Release();
  Stop();
  EXPECT_EQ(Tasks().size(), 1u);
  const std::vector<std::string> lines = LinesOf(*storing);
  EXPECT_TRUE(Has(lines, "Client disconnect"));
}

}  // namespace
}  // namespace pm::smtpserver
