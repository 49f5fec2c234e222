/*
 * Starts the whole server against a fixture folder and fake sockets, timers and host libraries,
 * then checks what an operator or another program would see: log lines, control and status blocks,
 * sockets and connections. A test sets up its ini text, taken ports or missing libraries first,
 * because Start() runs every construction step at once. Commands then go through the control
 * block, clients through the fake sockets, and Stop() brings the end steps. Log texts are compared
 * word for word and mostly up to the last line, so an extra, lost or reordered line fails a test.
 */
#include "smtpserver/pmsmtpserver.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/shared_memory.h"
#include "smtpserver/server_fixture.h"

namespace pm::smtpserver {
namespace {

using testing::FakeConnection;
using testing::FakeListeningSocket;
using testing::HostCalls;
using testing::ServerTest;
using testing::kReadablePort;
using testing::kSmtpPort;

// The texts are spelled as bytes so that the encoding of this source cannot change them. A hex
// escape swallows all hex digits that follow it, so a plain digit or a letter from a to f must not
// stand directly after one; here a backslash, a space or the closing quote follows.
constexpr const char* kRunning = "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE7\xE0\xEF\xF3\xF9\xE5\xED";
constexpr const char* kStopped = "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xEE\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED";
constexpr const char* kLoaded = "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE7\xE0\xE3\xF0\xF3\xE6\xE5\xED";
constexpr const char* kUnloaded = "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE2\xFB\xE3\xF0\xF3\xE6\xE5\xED";

TEST_F(ServerTest, ConstructionWritesTheStartLinesInOrder) {
  Start();
  std::vector<std::string> expected = {
      "---------------------- Session started ---------------------",
      "Read IniFile... Ok",
      "  Port = 2525",
      "  LogPort1 = 0",
      "  LogPort2 = 5558",
      "  Version = 1.0",
      "  Language = Russian",
      "  LogSize = 2097152",
      "  ReadableLogSize = 2097152",
      "  AllowedFileExt = tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx",
      "  FaxDomain = ",
      "  MegreFile = true",
      "  AttachmentOnly = true",
      "  QuietIgnoring = false",
      "InitializeSecurityDescriptor... Ok",
      "CreateFileMapping(" + env_.ControlBlockBaseName() + ")... Ok",
      "MapViewOfFile... Ok",
      "Create ReadableLogSocket... Ok",
      "ReadableLogSocket Port = 5558",
      "Load pmf32.dll... Ok",
      "Load pmcommon.dll... Ok",
      "WinVersion = 5",
      "Load pmusers.dll... Ok",
      "Server Socket Create... Ok",
      "Server Run... Ok",
  };
  // The whole log is compared, so a new setting or start step needs its line in the list above, at
  // the place where it is written.
  EXPECT_EQ(Log(), expected);
  EXPECT_EQ(ReadableLog(), (std::vector<std::string>{kLoaded, kRunning}));
  // The stamps differ: the full log has milliseconds and its text starts at byte 24, the readable
  // log has none and starts at byte 20. Other tests pass these two widths to Texts() to cut the
  // stamp off.
  EXPECT_EQ(folder_.Read("logs/pmsmtpserver.log").substr(0, 24), "18.12.2026 10:26:32.007 ");
  EXPECT_EQ(folder_.Read("logs/pmserver.txt").substr(0, 20), "18.12.2026 10:26:32 ");
  // The libraries are loaded by full path from the application folder, in this order; a missing
  // one ends the sequence, as the tests below show.
  EXPECT_EQ(env_.loaded, (std::vector<std::string>{folder_.dir() + "app/pmf32.dll", folder_.dir() + "app/pmcommon.dll",
                                                   folder_.dir() + "app/pmusers.dll"}));
  EXPECT_TRUE(platform::DirectoryExists(folder_.dir() + "temp"));
}

// What an earlier run left in temp when it ended in the middle of a big
// attachment: its part files go at the start; the fax application's files
// (an empty one too) and mailpull's part files stay.
TEST_F(ServerTest, ConstructionRemovesThePartFilesOfAnEarlierRun) {
  // The names that go are "~pms", eight hex digits and ".part". The ones that stay come close on
  // purpose: one lacks the "s", one has text in front of the "~", so a looser pattern would delete
  // files of others.
  const std::vector<std::string> ours = {"temp/~pms00C0FFEE.part", "temp/~pmsDEADBEEF.part"};
  const std::vector<std::string> others = {"temp/scan.pdf", "temp/scan (2).pdf", "temp/~pm00C0FFEE.part",
                                           "temp/notes~pms00C0FFEE.part"};
  std::filesystem::create_directories(folder_.path("temp"));
  for (const std::string& name : ours) folder_.Write(name, "half an attachment");
  // One foreign file is left empty, so that a clean-up going by size instead of by name would be
  // caught.
  for (const std::string& name : others) folder_.Write(name, name == "temp/scan (2).pdf" ? "" : "x");
  Start();
  for (const std::string& name : ours) EXPECT_FALSE(folder_.Exists(name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(folder_.Exists(name)) << name;
  const std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Removed 2 part files of an earlier run from temp"), log.end());
}

// Takes the other branch of the block's set-up: the mapping exists before the server does, so it
// is opened rather than created, and the log says OpenFileMapping.
TEST_F(ServerTest, ConstructionSetsUpSocketsBlockAndTimer) {
  {
    // A command written before the start is dropped.
    platform::SharedMemory block = platform::SharedMemory::Create(env_.ControlBlockBaseName(), 4536, nullptr);
    ASSERT_TRUE(block.MapView(4536));
    // Without the drop, this 4 would be carried out as a reconfigure command at the first tick of
    // the timer.
    ControlBlock(block.view()).SetCommand(4);
    TSMTPServer& server = Start();
    EXPECT_EQ(Block().Command(), 0);
    EXPECT_EQ(Block().ServerActive(), 1);
    EXPECT_FALSE(server.TerminateRequested());
    EXPECT_EQ(LogFrom("InitializeSecurityDescriptor... Ok").at(1),
              "OpenFileMapping(" + env_.ControlBlockBaseName() + ")... Ok");
  }
  ASSERT_NE(Smtp(), nullptr);
  EXPECT_TRUE(Smtp()->active());
  EXPECT_EQ(Smtp()->bind_address(), "");
  ASSERT_NE(Readable(), nullptr);
  // The readable-log port listens on the loopback address only, unlike the SMTP socket.
  EXPECT_EQ(Readable()->bind_address(), "127.0.0.1");
  EXPECT_EQ(env_.sockets.size(), 2u);  // no full-log socket with LogPort1 0
  ASSERT_NE(env_.timer, nullptr);
  EXPECT_TRUE(env_.timer->enabled());
  EXPECT_EQ(env_.timer_interval.count(), 55);
}

// A host library that fails to load throws nothing: the object exists, asks for its own end, and
// has neither SMTP socket nor command timer. The control block was mapped before that and can
// still be read.
TEST_F(ServerTest, MissingUsersLibraryEndsTheServerWithoutAPort) {
  env_.missing_libraries = {"pmusers.dll"};
  TSMTPServer& server = Start();
  EXPECT_TRUE(server.TerminateRequested());
  EXPECT_EQ(Smtp(), nullptr);
  EXPECT_EQ(env_.timer, nullptr);
  // The stop must cope with a server that never got its SMTP socket; it leaves no "Server Stop"
  // line in the list below.
  server.ServerStop();
  EXPECT_EQ(Block().ServerActive(), 0);
  // The last two lines expected below come from the end steps, so the server has to be gone before
  // the log is read.
  Stop();
  EXPECT_EQ(LogFrom("Load pmusers.dll... Failed"),
            (std::vector<std::string>{"Load pmusers.dll... Failed", "ErrorCode = 2", "Server Destroy",
                                      "--------------------- Session completed --------------------"}));
}

TEST_F(ServerTest, MissingEngineLibraryStopsBeforeTheOthers) {
  env_.missing_libraries = {"pmf32.dll"};
  Start();
  // LogFrom() gives the lines from the first one equal to the text up to the end of the log, so
  // this equality also proves that nothing was logged after the error code.
  EXPECT_EQ(LogFrom("Load pmf32.dll... Failed"),
            (std::vector<std::string>{"Load pmf32.dll... Failed", "ErrorCode = 2"}));
  // The fake notes a load that fails too: the one entry is the try for pmf32.dll, and the other
  // two were not tried.
  EXPECT_EQ(env_.loaded.size(), 1u);
}

TEST_F(ServerTest, MissingGetVerExGivesVersionThree) {
  // With no symbols to find, the library itself still loads but GetVerEx is missing; the version
  // falls back to 3 and the start goes on.
  env_.symbols.clear();
  Start();
  EXPECT_EQ(server_->WinVersion(), 3);
  // The four lines are the version, the load of pmusers.dll, the socket's creation and the run, so
  // no step after the fallback was skipped.
  EXPECT_EQ(LogFrom("WinVersion = 3").size(), 4u);
}

// The descriptor is optional: after a failure the control block is made without one, and the
// server goes on to listen.
TEST_F(ServerTest, FailedSecurityDescriptorIsLoggedAndTheServerRuns) {
  env_.security_fails = true;
  Start();
  std::vector<std::string> lines = LogFrom("InitializeSecurityDescriptor... Failed");
  // An ASSERT, since the indexes up to 4 below would read past the end of a shorter list.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "Error: no descriptor");
  EXPECT_EQ(lines[2], "ErrorCode = 1307");
  EXPECT_EQ(lines[3], "psaSecurity = nil");
  EXPECT_EQ(lines[4], "CreateFileMapping(" + env_.ControlBlockBaseName() + ")... Ok");
  EXPECT_EQ(Block().ServerActive(), 1);
}

// A port that is taken does not end the start-up: the socket object stays, closed, and
// ServerActive stays 0 until a later try succeeds.
TEST_F(ServerTest, TakenSmtpPortLeavesTheServerWithoutListening) {
  env_.taken_ports = {kSmtpPort};
  Start();
  EXPECT_EQ(LogFrom("Server Run... Failed"),
            (std::vector<std::string>{"Server Run... Failed", "Error: Address already in use (98), on API 'bind'",
                                      "Error: SMTP port 2525 cannot be opened: Address already in use (98), on API "
                                      "'bind'; trying again every 30 s"}));
  EXPECT_EQ(Block().ServerActive(), 0);
  EXPECT_FALSE(Smtp()->active());

  // Still taken: the run command logs its try and the error.
  Command(2);
  // The match is on the full line, so the start's "Server Run... Failed" is passed over and the
  // list begins at the run command.
  EXPECT_EQ(LogFrom("Server Run"),
            (std::vector<std::string>{"Server Run", "Start: Address already in use (98), on API 'bind'"}));
  EXPECT_EQ(Block().ServerActive(), 0);
  // A command is cleared even when it fails; otherwise it would still be pending at the next tick.
  EXPECT_EQ(Block().Command(), 0);

  env_.taken_ports.clear();
  Command(2);
  EXPECT_TRUE(Smtp()->active());
  EXPECT_EQ(Block().ServerActive(), 1);
}

// The log ports are extras: the socket that cannot bind is dropped, and the remaining start steps
// run as usual up to "Server Run... Ok".
TEST_F(ServerTest, TakenReadableLogPortLeavesThatSocketOut) {
  env_.taken_ports = {kReadablePort};
  Start();
  EXPECT_EQ(LogFrom("Create ReadableLogSocket... Failed"),
            (std::vector<std::string>{"Create ReadableLogSocket... Failed",
                                      "Error: Address already in use (98), on API 'bind'", "ErrorCode = 98",
                                      "FReadableLogSocket := nil", "Load pmf32.dll... Ok", "Load pmcommon.dll... Ok",
                                      "WinVersion = 5", "Load pmusers.dll... Ok", "Server Socket Create... Ok",
                                      "Server Run... Ok"}));
  EXPECT_EQ(Readable(), nullptr);
}

TEST_F(ServerTest, StopCommandDisconnectsEveryClient) {
  Start();
  for (int i = 0; i < 3; ++i) Smtp()->Connect();
  EXPECT_EQ(Smtp()->Connections().size(), 3u);
  Command(1);
  // The fake handles count up from 100, so three clients are 100 to 102. They are disconnected
  // before "Server Stop" is logged.
  EXPECT_EQ(LogFrom("100 Client disconnect"),
            (std::vector<std::string>{"100 Client disconnect", "101 Client disconnect", "102 Client disconnect",
                                      "Server Stop"}));
  EXPECT_EQ(ReadableLog().back(), kStopped);
  EXPECT_EQ(Block().ServerActive(), 0);
  EXPECT_EQ(Block().Command(), 0);
  EXPECT_FALSE(Smtp()->active());
  // The command timer must outlive a stop, because it is what picks up a later run command.
  EXPECT_TRUE(env_.timer->enabled());

  // A second stop logs nothing.
  const size_t lines = Log().size();
  Command(1);
  EXPECT_EQ(Log().size(), lines);
  EXPECT_EQ(Block().ServerActive(), 0);
}

TEST_F(ServerTest, SmtpConnectionLinesCarryTheSocketHandle) {
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect("192.0.2.7");
  client->Close();
  const std::string log = folder_.Read("logs/pmsmtpserver.log");
  // Read from the raw file rather than through Log(), so that the stamp, the handle and the CR LF
  // at the end are checked too.
  EXPECT_NE(log.find("18.12.2026 10:26:32.007 100 Client connected. IP = 192.0.2.7\r\n"), std::string::npos);
  EXPECT_NE(log.find("18.12.2026 10:26:32.007 100 Client disconnect\r\n"), std::string::npos);
}

TEST_F(ServerTest, ClientErrorIsLoggedAndClosesTheConnection) {
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  EXPECT_EQ(Smtp()->Fail(*client, 10054), 0);
  // A socket error gives two lines, the error and then the ordinary disconnect, because the server
  // closes the connection itself.
  EXPECT_EQ(LogFrom("100 Client error :10054"),
            (std::vector<std::string>{"100 Client error :10054", "100 Client disconnect"}));
  EXPECT_FALSE(client->connected());
}

// The rows share one server, each starting from what the one before left. Quit stands last, since
// the rows above it expect TerminateRequested() to be false.
TEST_F(ServerTest, CommandsOfTheControlBlock) {
  Start();
  struct Row {
    const char* name;
    int32_t command;
    std::vector<std::string> lines;
    bool terminate;
  } rows[] = {
      {"ping", -1, {"Server still a live"}, false},
      {"not a command", 7, {}, false},
      {"none", 0, {}, false},
      {"run while running", 2, {}, false},
      {"quit", 3, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = Log().size();
    Command(row.command);
    std::vector<std::string> lines = Log();
    // Only the lines added by this row count, which is why the size was taken before the command.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), row.lines);
    EXPECT_EQ(Block().Command(), 0);
    // This holds for quit as well: the command only raises the request to end, and the server goes
    // on listening until the stop.
    EXPECT_EQ(Block().ServerActive(), 1);
    EXPECT_EQ(server_->TerminateRequested(), row.terminate);
    EXPECT_TRUE(env_.timer->enabled());
  }
}

TEST_F(ServerTest, QuitPendingAtADisconnectEndsTheServerAtOnce) {
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  // Written straight into the block, with no tick of the timer, so only the disconnect handler can
  // have found the command.
  Block().SetCommand(3);
  client->Close();
  EXPECT_TRUE(server_->TerminateRequested());
  // Taken, as the timer takes a command.
  EXPECT_EQ(Block().Command(), 0);
}

TEST_F(ServerTest, EndStepsWriteTheirLinesAndDropTheLogClients) {
  Start();
  std::shared_ptr<FakeConnection> reader = Readable()->Connect();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  server_->ServerStop();
  Stop();
  // The log client is dropped after the closing lines are written, so its disconnect is the last
  // line of the file, below "Session completed".
  EXPECT_EQ(LogFrom("Server Stop"),
            (std::vector<std::string>{"Server Stop", "Server Destroy",
                                      "--------------------- Session completed --------------------",
                                      "Log client disconnect"}));
  std::vector<std::string> readable = ReadableLog();
  EXPECT_EQ(std::vector<std::string>(readable.end() - 2, readable.end()),
            (std::vector<std::string>{kStopped, kUnloaded}));
  const std::string unloaded = std::string("10:26:32 ") + kUnloaded + "\r\n";
  // The reader still gets the unloaded text, stamped with the time alone, and is closed after it;
  // closing the log ports earlier would lose this last message.
  EXPECT_EQ(reader->received.substr(reader->received.size() - unloaded.size()), unloaded);
  EXPECT_FALSE(reader->connected());
}

TEST_F(ServerTest, LogClientsReceiveTheirMessages) {
  WriteIni("LogPort1=5557\n");
  Start();
  FakeListeningSocket* full_socket = env_.ListenerOn(5557);
  ASSERT_NE(full_socket, nullptr);
  EXPECT_EQ(full_socket->bind_address(), "127.0.0.1");
  std::shared_ptr<FakeConnection> full = full_socket->Connect();
  std::shared_ptr<FakeConnection> first = Readable()->Connect("127.0.0.2");
  std::shared_ptr<FakeConnection> second = Readable()->Connect();
  const std::string running = std::string("10:26:32 ") + kRunning + "\r\n";
  // Each new reader makes the server send the current state to all readers: the first hears it for
  // itself and again for the second, who hears it once.
  EXPECT_EQ(first->received, running + running);
  EXPECT_EQ(second->received, running);
  // Full-log lines end in a NUL, so the length must be given: 20 bytes of stamp, 36 of text and
  // the NUL make 57, twice 114. Keep the two literals apart: joined, "\0" and the "1" after it
  // would be read as one octal escape.
  EXPECT_EQ(full->received, std::string("18.12.2026 10:26:32 Log client connected. IP = 127.0.0.2\0"
                                        "18.12.2026 10:26:32 Log client connected. IP = 127.0.0.1\0", 114));

  full->received.clear();
  first->received.clear();
  second->received.clear();
  Readable()->Receive(*second, "hel");
  // Input is gathered until CR LF: "hel" and "lo" become one line, while "wor" waits for its end
  // and is not sent.
  Readable()->Receive(*second, "lo\r\nwor");
  EXPECT_EQ(first->received, "10:26:32 hello\r\n");
  EXPECT_EQ(second->received, "10:26:32 hello\r\n");
  EXPECT_EQ(ReadableLog().back(), "hello");
  EXPECT_EQ(full->received, "");

  // An empty line reaches the clients as stamp and NUL, 21 bytes, but is kept in the file as "-".
  server_->logs().WriteLog("");
  EXPECT_EQ(full->received, std::string("18.12.2026 10:26:32 \0", 21));
  EXPECT_EQ(Log().back(), "-");
}

TEST_F(ServerTest, OverlongReadableLogLineIsDroppedWithOneLine) {
  Start();
  std::shared_ptr<FakeConnection> client = Readable()->Connect();
  // One line of 18000 bytes arrives in two halves. It is reported once, not once per half, and the
  // line after its CR LF is read normally again.
  Readable()->Receive(*client, std::string(9000, 'x'));
  Readable()->Receive(*client, std::string(9000, 'x') + "\r\nshort\r\n");
  EXPECT_EQ(LogFrom("100 Receive Error, buffer too small").size(), 1u);
  EXPECT_EQ(ReadableLog().back(), "short");
}

TEST_F(ServerTest, WithoutLoggingFullLogClientsStillHearEveryLine) {
  WriteIni("LogPort1=5557\nLogging=0\n");
  Start();
  std::shared_ptr<FakeConnection> full = env_.ListenerOn(5557)->Connect();
  full->received.clear();
  server_->logs().WriteLog("Server still a live");
  // Logging=0 turns off the file only. The 40 bytes are 20 of stamp, 19 of text and the NUL.
  EXPECT_EQ(full->received, std::string("18.12.2026 10:26:32 Server still a live\0", 40));
  EXPECT_FALSE(folder_.Exists("logs/pmsmtpserver.log"));
}

TEST_F(ServerTest, ReconfigureWithNothingChangedWritesOneLine) {
  WriteIni("QuietIgnoring=1\nLogPort1=5557\n");
  Start();
  Command(4);
  // The ini is read again and compared with the settings in use; without a difference no socket is
  // touched and no further line appears.
  EXPECT_EQ(LogFrom("Change Server Param"), std::vector<std::string>{"Change Server Param"});
}

TEST_F(ServerTest, ReconfigureMovesTheSmtpPortWithClientsConnected) {
  WriteIni("QuietIgnoring=1\n");
  Start();
  Smtp()->Connect();
  Smtp()->Connect();
  Command(1);  // stopped before: the move listens again all the same
  EXPECT_EQ(Block().ServerActive(), 0);
  Smtp()->Connect();
  folder_.Write("pelmora.ini", "[SMTPServer]\nPort=2626\nReadableLogging=1\nQuietIgnoring=1\n");
  Command(4);
  FakeListeningSocket* moved = env_.ListenerOn(2626);
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->active());
  EXPECT_EQ(Block().ServerActive(), 1);
  // No "Server Stop" stands before the new port, because the server was already stopped; the next
  // test shows the move from a running one.
  EXPECT_EQ(LogFrom("Change Server Param"),
            (std::vector<std::string>{"Change Server Param", "Server Port = 2626", "Server Run"}));
}

TEST_F(ServerTest, ReconfigureDisconnectsClientsBeforeTheMove) {
  WriteIni("QuietIgnoring=1\n");
  Start();
  Smtp()->Connect();
  Smtp()->Connect();
  folder_.Write("pelmora.ini", "[SMTPServer]\nPort=2626\nReadableLogging=1\nQuietIgnoring=1\n");
  Command(4);
  // The order matters: clients go first, then the old port closes, and only then is the new port
  // set and opened.
  EXPECT_EQ(LogFrom("Change Server Param"),
            (std::vector<std::string>{"Change Server Param", "100 Client disconnect", "101 Client disconnect",
                                      "Server Stop",
                                      "Server Port = 2626", "Server Run"}));
  EXPECT_TRUE(env_.ListenerOn(2626)->Connections().empty());
}

TEST_F(ServerTest, ReconfigureCreatesAndMovesLogSockets) {
  WriteIni("QuietIgnoring=1\n");
  Start();
  // The full-log port goes from 0 to 5557, so its socket is created here; the second reconfigure
  // below moves an existing one.
  WriteIni("QuietIgnoring=1\nLogPort1=5557\n");
  Command(4);
  ASSERT_NE(env_.ListenerOn(5557), nullptr);
  std::shared_ptr<FakeConnection> full = env_.ListenerOn(5557)->Connect();
  std::shared_ptr<FakeConnection> reader = Readable()->Connect();
  WriteIni("QuietIgnoring=1\nLogPort1=5567\nLogPort2=5568\n");
  Command(4);
  EXPECT_FALSE(full->connected());
  EXPECT_FALSE(reader->connected());
  EXPECT_TRUE(env_.ListenerOn(5567)->active());
  EXPECT_TRUE(env_.ListenerOn(5568)->active());
  // Two log clients come and go, but only the readable-log one gets lines. Its disconnect stands
  // before "Change ReadableLogSocket Port... Ok", since the old socket is closed before the new
  // port is reported.
  std::vector<std::string> expected = {"Change Server Param", "Create LogSocket... Ok", "LogSocket Port = 5557",
                                       "Log client connected. IP = 127.0.0.1", "Change Server Param",
                                       "Change LogSocket Port... Ok", "LogSocket Port = 5567",
                                       "Log client disconnect", "Change ReadableLogSocket Port... Ok",
                                       "ReadableLogSocket Port = 5568"};
  EXPECT_EQ(LogFrom("Change Server Param"), expected);
}

TEST_F(ServerTest, ReconfigureReportsLogSocketsThatCannotMove) {
  WriteIni("QuietIgnoring=1\nLogPort1=5557\n");
  Start();
  env_.taken_ports = {5567, 5568};
  WriteIni("QuietIgnoring=1\nLogPort1=5567\nLogPort2=5568\n");
  Command(4);
  // The two sockets fail differently: the full-log one is dropped, with its error code logged,
  // while the readable-log one is kept and logs the message alone.
  EXPECT_EQ(LogFrom("Change Server Param"),
            (std::vector<std::string>{"Change Server Param", "Change LogSocket Port... Failed",
                                      "ErrorMessage: Address already in use (98), on API 'bind'", "ErrorCode = 98",
                                      "FLogSocket := nil", "Change ReadableLogSocket Port... Failed",
                                      "ErrorMessage: Address already in use (98), on API 'bind'"}));
  EXPECT_EQ(env_.ListenerOn(5567), nullptr);  // the full-log socket is gone
  ASSERT_NE(env_.ListenerOn(5568), nullptr);   // the readable-log one stays, closed
  EXPECT_FALSE(env_.ListenerOn(5568)->active());

  // The full-log socket is tried again at the next reconfigure command.
  env_.taken_ports.clear();
  Command(4);
  EXPECT_EQ(LogFrom("Change Server Param").back(), "LogSocket Port = 5567");
}

TEST_F(ServerTest, ReconfigureSwitchesTheLanguage) {
  WriteIni("QuietIgnoring=1\n");
  Start();
  // The language file has just one of the texts, so that the stop below meets a missing one.
  folder_.Write("English.lng", "[Server]\ncSMTPServRunning=SMTP server running\n");
  WriteIni("QuietIgnoring=1\n", "[User]\nLanguage=English\n");
  Command(4);
  EXPECT_EQ(LogFrom("Change Server Param"),
            (std::vector<std::string>{"Change Server Param", " Language = English", "InitLanguage... Ok"}));
  Command(1);
  // A text missing from the language file shows as "?" and its key, and is collected with its
  // built-in wording in English.new, ready for translation.
  EXPECT_EQ(ReadableLog().back(), "?cSMTPServStopped");
  platform::ProfileFile collection(folder_.path("English.new"));
  EXPECT_EQ(collection.ReadString("Server", "cSMTPServStopped", ""), kStopped);
  Command(2);
  EXPECT_EQ(ReadableLog().back(), "SMTP server running");
}

TEST_F(ServerTest, OversizedFullLogIsCutAfterAnSmtpDisconnect) {
  // With a limit of 0 any log is too big, yet the start lines stay: the full log is cut at an SMTP
  // disconnect, not while it is written.
  WriteIni("ServerLogFileSize=0\n");
  Start();
  const std::string before = folder_.Read("logs/pmsmtpserver.log");
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  client->Close();
  // The new log opens with the settings repeated in short, so that it can be read without the old
  // one.
  EXPECT_EQ(Log(), (std::vector<std::string>{"---------------------- Log truncated ---------------------",
                                             "  Port = 2525", "  Version = 1.0", "  Language = Russian",
                                             "  LogSize = 0",
                                             "  AllowedFileExt = tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx",
                                             "  WinVersion = 5"}));
  std::vector<std::string> old = Texts(folder_.Read("logs/pmsmtpserver.log.old"), 24);
  // The disconnect line is written before the cut, so it ends the old file and is missing from the
  // new one.
  EXPECT_EQ(old.back(), "100 Client disconnect");
  EXPECT_EQ(folder_.Read("logs/pmsmtpserver.log.old").substr(0, before.size()), before);
}

TEST_F(ServerTest, OversizedReadableLogIsCutWithoutLines) {
  WriteIni("", "[Server]\nServerLog2FileSize=10\n");
  Start();
  std::shared_ptr<FakeConnection> client = Smtp()->Connect();
  client->Close();
  // Each line passes the limit of 10 bytes alone: it is cut at once.
  EXPECT_FALSE(folder_.Exists("logs/pmserver.txt"));
  // One old copy is kept: the loaded line was cut first, and the cut after the running line
  // replaced it.
  EXPECT_EQ(Texts(folder_.Read("logs/pmserver.txt.old"), 20), (std::vector<std::string>{kRunning}));
  EXPECT_EQ(LogFrom("100 Client disconnect"), std::vector<std::string>{"100 Client disconnect"});
}


}  // namespace
}  // namespace pm::smtpserver

namespace pm::smtpserver {
namespace {

// SystemLog=1: the readable-log lines and the failures reach the system log
// too; by default nothing does.
TEST_F(ServerTest, SystemLogGetsTheReadableLinesAndTheFailures) {
  WriteIni("SystemLog=1\n");
  // The taken port supplies the failures; a clean start would put only "I" lines into the system
  // log.
  env_.taken_ports.insert(kSmtpPort);
  Start();
  Stop();
  const std::vector<std::string>& lines = env_.system_log;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "I " + std::string(cSMTPServCreate.builtin));
  EXPECT_EQ(lines[1], "E Server Run... Failed");
  // rfind() with position 0 looks only at the start of the string, so this tests a prefix; the
  // rest of the line may vary.
  EXPECT_EQ(lines[2].rfind("E Error: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("E Error: SMTP port 2525 cannot be opened: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "I " + FillPlaceholders(cSMTPNotListening.builtin, {"2525", "Address already in use (98), on API 'bind'"}));
  EXPECT_EQ(lines[5], "I " + std::string(cSMTPServDestroy.builtin));
}

TEST_F(ServerTest, NoSystemLogByDefault) {
  // The failure is needed here as well: without one, an empty system log would not show that
  // failures are held back.
  env_.taken_ports.insert(kSmtpPort);
  Start();
  Stop();
  EXPECT_TRUE(env_.system_log.empty());
}

// A port that cannot be bound is tried again every 30 s; the failure is
// logged when it begins and when its reason changes, the listening when
// it comes back, and the status block and the service manager follow.
TEST_F(ServerTest, TakenSmtpPortIsTriedAgainAndLoggedOncePerChange) {
  WriteIni("");
  env_.taken_ports = {kSmtpPort};
  Start();
  testing::FakeTimer* retry = env_.TimerOf(ControlChannel::kListenRetryInterval);
  ASSERT_NE(retry, nullptr);
  ASSERT_NE(server_->status_block(), nullptr);
  // A reference into the live block, so the checks further down see each change without fetching
  // it again.
  const StatusBlock& status = *server_->status_block();
  EXPECT_TRUE(status.HasLayout());
  EXPECT_FALSE(status.Listening());
  EXPECT_EQ(status.ListenPort(), kSmtpPort);
  const std::string not_listening =
      FillPlaceholders(cSMTPNotListening.builtin, {"2525", "Address already in use (98), on API 'bind'"});
  // When the start cannot listen, the readable log gets the reason in place of the running text.
  EXPECT_EQ(ReadableLog(), (std::vector<std::string>{kLoaded, not_listening}));

  // Still taken: the tries say nothing more; commands in between leave the
  // tries going.
  Command(-1);
  // Measured after the ping, which logs a line of its own; from here on, a single byte written by
  // a retry would show.
  const std::size_t lines = folder_.Read("logs/pmsmtpserver.log").size();
  EXPECT_TRUE(retry->enabled());
  retry->Fire();
  retry->Fire();
  EXPECT_EQ(folder_.Read("logs/pmsmtpserver.log").size(), lines);
  EXPECT_FALSE(Smtp()->active());

  env_.taken_ports.clear();
  retry->Fire();
  EXPECT_TRUE(Smtp()->active());
  EXPECT_TRUE(status.Listening());
  EXPECT_EQ(Block().ServerActive(), 1);
  EXPECT_EQ(LogFrom("Server Run... Ok"), std::vector<std::string>{"Server Run... Ok"});
  EXPECT_EQ(ReadableLog().back(), FillPlaceholders(cSMTPListening.builtin, {"2525"}));
  // One start and three retries give just two reports, one per change of state.
  EXPECT_EQ(env_.service_states,
            (std::vector<std::string>{"not listening: SMTP port 2525 cannot be opened: Address already in use (98), "
                                      "on API 'bind'; trying again every 30 s",
                                      "listening: listening on port 2525"}));

  // A stop command closes it on purpose: no retry opens it again.
  Command(1);
  retry->Fire();
  EXPECT_FALSE(Smtp()->active());
  EXPECT_FALSE(status.Listening());
}

// A readable log that cannot be written is told in the full log, with the
// reason the system gave.
TEST_F(ServerTest, UnwritableReadableLogIsToldWithItsReason) {
  // A folder with the log's name makes opening the file fail without any need for access rights.
  std::filesystem::create_directories(folder_.path("logs/pmserver.txt"));
  Start();
  const std::vector<std::string> lines = LogFrom("Error: Can't write to pmserver.txt");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Error: ", 0), 0u);
  // Something must follow the "Error: " prefix, but its wording is the system's and is not
  // compared.
  EXPECT_GT(lines[1].size(), std::string("Error: ").size());
}

// A cut whose ".old" copy cannot be made (a folder holds the name) still
// cuts, and the log the program has then says that the old lines are gone.
TEST_F(ServerTest, CutLogWhoseCopyFailsIsReportedInTheFullLog) {
  // Mind the order: a row holds the [Server] text before the SMTP keys, while WriteIni() takes
  // them the other way round.
  struct Row {
    const char* name;
    const char* ini_server;  // the [Server] keys
    const char* smtp_keys;
    const char* log;
  };
  const Row rows[] = {
      {"full log", "", "ServerLogFileSize=0\n", "pmsmtpserver.log"},
      {"readable log", "[Server]\nServerLog2FileSize=10\n", "", "pmserver.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::create_directories(folder_.path("logs/" + std::string(row.log) + ".old"));
    WriteIni(row.smtp_keys, row.ini_server);
    Start();
    // The disconnect sets off the size check of the full log; the readable log, with its limit of
    // 10 bytes, is already cut as its start lines are written.
    Smtp()->Connect()->Close();
    const std::string expected = "Error: the cut " + std::string(row.log) + " could not be kept as " + row.log + ".old: ";
    const std::vector<std::string> lines = Log();
    const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(expected, 0) == 0 && line.size() > expected.size();
    });
    EXPECT_TRUE(told) << ::testing::PrintToString(lines);
    // The server must be gone before its log folder is deleted; the next row then starts its own
    // server without the old logs or the blocking folder.
    Stop();
    std::filesystem::remove_all(folder_.path("logs"));
  }
}

}  // namespace
}  // namespace pm::smtpserver

namespace pm::smtpserver {
namespace {

// A folder the server cannot use is reported at its start in both logs and
// in the system log, also without SystemLog; the server starts all the same.
TEST_F(ServerTest, AFolderThatCannotBeUsedIsReportedAtTheStart) {
  // A plain file under the folder's name makes its creation fail.
  folder_.Write("spool", "a file where the spool belongs");
  Start();
  const std::string text = "Error: Folder " + folder_.dir() + "spool" + platform::kPathSeparator +
                           " cannot be used: cannot be made";
  const std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), text), log.end());
  EXPECT_EQ(log.back(), "Server Run... Ok");
  const std::vector<std::string> readable = ReadableLog();
  EXPECT_NE(std::find(readable.begin(), readable.end(), text), readable.end());
  // This is the exception to NoSystemLogByDefault: a folder failure is passed on with SystemLog
  // off, and it is the only entry.
  EXPECT_EQ(env_.system_log, std::vector<std::string>{"E " + text});
  Stop();
}

}  // namespace
}  // namespace pm::smtpserver
