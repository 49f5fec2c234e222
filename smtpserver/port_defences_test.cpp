// The SMTP port's defences against abuse: time-outs, connection limits, the
// bind address and their settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "mailcodec/base64.h"
#include "smtpserver/accounts/password_hash.h"
#include "smtpserver/server_fixture.h"

namespace pm::smtpserver {
namespace {

using std::chrono::milliseconds;
using testing::FakeConnection;
using testing::HostCalls;
using testing::ServerTest;

using Lines = std::vector<std::string>;
using std::string_literals::operator""s;

class DefencesTest : public ServerTest {
 protected:
  std::shared_ptr<FakeConnection> Client(const std::string& address = "127.0.0.1") {
    return Smtp()->Connect(address);
  }
  void Send(FakeConnection& client, std::string_view bytes) { Smtp()->Receive(client, bytes); }
  // The files in a folder of the data folder (none when it is not there).
  std::size_t FilesIn(const std::string& name) const {
    std::error_code error;
    std::size_t files = 0;
    for (auto it = std::filesystem::directory_iterator(folder_.path(name), error);
         !error && it != std::filesystem::directory_iterator(); ++it)
      ++files;
    return files;
  }
};

TEST_F(DefencesTest, TimeOutsFollowTheDialogue) {
  WriteIni("CommandTimeout=30\nDataTimeout=60\n");
  Start();
  HostCalls().users = {"a@example.com"};
  std::shared_ptr<FakeConnection> client = Client();
  EXPECT_EQ(client->idle_timeout, milliseconds(30000));

  // Half a command line does not restart the wait for the command.
  client->idle_timeout = milliseconds(1);
  Send(*client, "HELO x");
  EXPECT_EQ(client->idle_timeout, milliseconds(1));
  Send(*client, "\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<1@fax>\r\nDATA\r\n");
  EXPECT_EQ(client->idle_timeout, milliseconds(60000));
  // In the data, any bytes count.
  client->idle_timeout = milliseconds(1);
  Send(*client, "Subj");
  EXPECT_EQ(client->idle_timeout, milliseconds(60000));
  Send(*client, "ect: x\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(client->idle_timeout, milliseconds(30000));
}

TEST_F(DefencesTest, TimeOutInTheDataGivesTheMessageUpAndCloses) {
  Start();
  HostCalls().users = {"a@example.com"};
  std::shared_ptr<FakeConnection> client = Client();
  EXPECT_EQ(client->idle_timeout, milliseconds(300000));
  Send(*client, "HELO x\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<1@fax>\r\nDATA\r\nSubject: half\r\n");
  EXPECT_EQ(client->idle_timeout, milliseconds(600000));
  client->received.clear();
  Smtp()->Idle(*client);
  EXPECT_EQ(client->received, "421 4.4.2 mx.test Timeout, closing connection\r\n");
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(LogFrom("100 Timeout, no data for 600 s"),
            (Lines{"100 Timeout, no data for 600 s", "100 < 421 4.4.2 mx.test Timeout, closing connection",
                   "100 Data transfer not finished, message dropped", "100 Client disconnect"}));
}

// The data of a message has DataTimeout from its 354 and then must keep
// DataMinRate on average: a trickler is cut at its first read after that
// with the time-out's reply and its message dropped, a slow but steady
// sender goes on, and a silent one meets the pause bound as before.
TEST_F(DefencesTest, DataSlowerThanTheMinimumRateIsCutAfterDataTimeout) {
  struct Case {
    const char* name;
    std::string keys;
    std::string chunk;  // sent at every step
    milliseconds step;
    int steps;
    std::string cut;    // the log line of the cut; empty: none
  } cases[] = {
      {"a byte every 2 s", "DataTimeout=5\n", "x", milliseconds(2000), 3,
       "Timeout, data too slow (147 bytes in 6 s, less than 1024 bytes/s)"},
      {"2 KiB/s over a slow line", "DataTimeout=5\n", std::string(2048, 'x'), milliseconds(1000), 20, ""},
      {"just under the rate", "DataTimeout=5\nDataMinRate=3000\n", std::string(2048, 'x'), milliseconds(1000), 5,
       "Timeout, data too slow (10384 bytes in 5 s, less than 3000 bytes/s)"},
      {"no rate: the pause alone", "DataTimeout=5\nDataMinRate=0\n", "x", milliseconds(2000), 20, ""},
      {"silent after its first bytes", "DataTimeout=5\n", "", milliseconds(0), 0, "Timeout, no data for 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.keys);
    Start();
    HostCalls().users = {"a@example.com"};
    std::shared_ptr<FakeConnection> client = Client();
    Send(*client, "HELO x\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<1@fax>\r\nDATA\r\n");
    Send(*client, "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf\r\n"
                  "Content-Disposition: attachment; filename=doc.pdf\r\n\r\n%PDF-1.4\r\n");
    for (int i = 0; i < c.steps && client->connected(); ++i) {
      env_.steady_now += c.step;
      Send(*client, c.chunk);
      if (client->connected()) {
        EXPECT_EQ(client->idle_timeout, milliseconds(5000));
      }
    }
    if (c.cut.empty()) {
      EXPECT_TRUE(client->connected());
      Send(*client, "\r\n--b--\r\n.\r\n");
      EXPECT_NE(client->received.find("250 OK\r\n"), std::string::npos);
    } else {
      if (client->connected()) {
        env_.steady_now += std::chrono::seconds(5);
        Smtp()->Idle(*client);
      }
      EXPECT_FALSE(client->connected());
      const std::string reply = "421 4.4.2 mx.test Timeout, closing connection\r\n";
      ASSERT_GE(client->received.size(), reply.size());
      EXPECT_EQ(client->received.substr(client->received.size() - reply.size()), reply);
      EXPECT_EQ(LogFrom("100 " + c.cut),
                (Lines{"100 " + c.cut, "100 < 421 4.4.2 mx.test Timeout, closing connection",
                       "100 Data transfer not finished, message dropped", "100 Client disconnect"}));
      EXPECT_EQ(FilesIn("temp"), 0u);
      EXPECT_EQ(FilesIn("spool"), 0u);
    }
    Stop();
  }
}

// Each message of a connection has a deadline of its own, also when the
// next one follows in the same read as the end of the last; a reconfigure
// applies at the next read.
TEST_F(DefencesTest, EveryMessageHasADeadlineOfItsOwn) {
  WriteIni("DataTimeout=5\n");
  Start();
  HostCalls().users = {"a@example.com"};
  std::shared_ptr<FakeConnection> client = Client();
  const std::string envelope = "MAIL FROM:<a@example.com>\r\nRCPT TO:<1@fax>\r\nDATA\r\n";
  Send(*client, "HELO x\r\n" + envelope);
  env_.steady_now += milliseconds(4000);
  Send(*client, "Subject: one\r\n\r\n.\r\n" + envelope);
  env_.steady_now += milliseconds(4000);
  Send(*client, "x");
  EXPECT_TRUE(client->connected());
  env_.steady_now += milliseconds(1000);
  WriteIni("DataTimeout=5\nDataMinRate=0\n");
  Command(4);
  EXPECT_FALSE(LogFrom("  DataMinRate = 0").empty());
  Send(*client, "x");
  EXPECT_TRUE(client->connected());
  WriteIni("DataTimeout=5\n");
  Command(4);
  Send(*client, "x");
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(LogFrom("100 Timeout, data too slow (3 bytes in 5 s, less than 1024 bytes/s)").empty());
}

TEST_F(DefencesTest, TimeOutBeforeAnyCommand) {
  WriteIni("CommandTimeout=2\n");
  Start();
  std::shared_ptr<FakeConnection> client = Client();
  Smtp()->Idle(*client);
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(LogFrom("100 Timeout, no command for 2 s").size(), 3u);
}

TEST_F(DefencesTest, ZeroTurnsTheTimeOutOff) {
  WriteIni("CommandTimeout=0\n");
  Start();
  EXPECT_EQ(Client()->idle_timeout, milliseconds(0));
}

TEST_F(DefencesTest, ConnectionsOverALimitAreRefusedBeforeAnySessionWork) {
  struct Case {
    const char* name;
    std::string keys;
    std::vector<std::string> served;  // addresses that get a session
    std::string refused;              // the next address, refused
    std::string limit;
  } cases[] = {
      {"per client", "MaxConnectionsPerClient=2\n", {"10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.1",
       "2 from this address"},
      {"in all", "MaxConnections=3\n", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.4", "3 in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.keys);
    Start();
    std::vector<std::shared_ptr<FakeConnection>> clients;
    for (const std::string& address : c.served) clients.push_back(Client(address));
    const size_t starts = HostCalls().process_tests.size();
    std::shared_ptr<FakeConnection> refused = Client(c.refused);
    EXPECT_EQ(refused->received, "421 4.7.0 mx.test Too many connections, try again later\r\n");
    EXPECT_FALSE(refused->connected());
    const std::string handle = std::to_string(refused->handle());
    EXPECT_EQ(LogFrom(handle + " Client refused, too many connections (" + c.limit + "). IP = " + c.refused),
              (Lines{handle + " Client refused, too many connections (" + c.limit + "). IP = " + c.refused,
                     handle + " < 421 4.7.0 mx.test Too many connections, try again later"}));
    EXPECT_EQ(HostCalls().process_tests.size(), starts);  // no disconnect work

    // The refused one is not counted: one leaving lets the next one in.
    clients.front()->Close();
    std::shared_ptr<FakeConnection> next = Client(c.refused);
    EXPECT_TRUE(next->connected());
    EXPECT_EQ(next->received.substr(0, 4), "220 ");
    Stop();
  }
}

TEST_F(DefencesTest, OverflowReplyOfTheListener) {
  Start();
  EXPECT_EQ(Smtp()->OverflowReply(), "421 4.7.0 mx.test Too many connections, try again later\r\n");
}

TEST_F(DefencesTest, ReconfigureLogsChangedDefencesAndMovesTheBindAddress) {
  Start();
  EXPECT_EQ(Smtp()->bind_address(), "");
  WriteIni("CommandTimeout=60\nMaxConnectionsPerClient=3\nBindAddress=::1\nQuietIgnoring=0\n");
  Command(4);
  EXPECT_EQ(LogFrom("Change Server Param"),
            (Lines{"Change Server Param", "  CommandTimeout = 60", "  MaxConnectionsPerClient = 3", "Server Stop",
                   "Server BindAddress = ::1", "Server Run"}));
  EXPECT_EQ(Smtp()->bind_address(), "::1");
  EXPECT_TRUE(Smtp()->active());
  EXPECT_EQ(Client()->idle_timeout, milliseconds(60000));
}

TEST_F(DefencesTest, BindAddressIsReadAtStart) {
  WriteIni("BindAddress=::\n");
  Start();
  EXPECT_EQ(Smtp()->bind_address(), "::");
}

TEST_F(DefencesTest, ClientsOutsideTheAllowListAreRefused) {
  WriteIni("AllowedClients=127.0.0.1/32, 2001:db8::/32, bogus\n");
  Start();
  EXPECT_FALSE(LogFrom("AllowedClients: bogus is neither an address nor a range, left out").empty());
  const size_t readable = ReadableLog().size();
  std::shared_ptr<FakeConnection> stranger = Client("127.0.0.2");
  EXPECT_EQ(stranger->received, "554 5.7.1 mx.test Access denied\r\n");
  EXPECT_FALSE(stranger->connected());
  EXPECT_EQ(LogFrom("100 Client refused, not in AllowedClients. IP = 127.0.0.2"),
            (Lines{"100 Client refused, not in AllowedClients. IP = 127.0.0.2", "100 < 554 5.7.1 mx.test Access denied"}));
  ASSERT_EQ(ReadableLog().size(), readable + 1);
  EXPECT_NE(ReadableLog().back().find(" 127.0.0.2 "), std::string::npos);

  for (const char* address : {"127.0.0.1", "2001:db8::25"}) {
    std::shared_ptr<FakeConnection> friendly = Client(address);
    EXPECT_TRUE(friendly->connected()) << address;
    EXPECT_EQ(friendly->received.substr(0, 4), "220 ");
  }
  // A reconfigure that empties the list serves everyone again.
  WriteIni("QuietIgnoring=0\n");
  Command(4);
  EXPECT_TRUE(Client("127.0.0.2")->connected());
}

TEST_F(DefencesTest, AuthWithTheLoginsFileAndTheDelayOnTheConnection) {
  folder_.Write("smtpusers.txt", "fax@example.com:" + *smtp::HashPassword("right") + "\n");
  WriteIni("RequireAuth=1\n");
  Start();
  HostCalls().users = {"fax@example.com"};
  EXPECT_FALSE(LogFrom("Read smtpusers.txt... 1 logins").empty());
  std::shared_ptr<FakeConnection> client = Client("127.0.0.1");
  Send(*client, "EHLO x\r\nMAIL FROM:<fax@example.com>\r\n");
  EXPECT_NE(client->received.find("250-AUTH PLAIN LOGIN\r\n"), std::string::npos);
  EXPECT_NE(client->received.find("530 5.7.0 Authentication required\r\n"), std::string::npos);

  client->received.clear();
  Send(*client, "AUTH PLAIN " + codec::EncodeBase64(std::string("\0fax@example.com\0wrong", 22)) + "\r\n");
  EXPECT_EQ(env_.FinishBackground(), 1u);
  EXPECT_EQ(client->received, "");
  EXPECT_EQ(client->delayed_for, milliseconds(1000));
  client->RunDelayed();
  EXPECT_EQ(client->received, "535 5.7.8 Authentication credentials invalid\r\n");

  client->received.clear();
  Send(*client, "AUTH PLAIN " + codec::EncodeBase64(std::string("\0fax@example.com\0right", 22)) +
                    "\r\nMAIL FROM:<fax@example.com>\r\n");
  EXPECT_EQ(client->received, "");
  EXPECT_EQ(env_.FinishBackground(), 1u);
  EXPECT_EQ(client->received, "235 2.7.0 Authentication successful\r\n250 fax@example.com OK\r\n");
  EXPECT_FALSE(LogFrom("100 > AUTH PLAIN ****").empty());
  EXPECT_EQ(folder_.Read("logs/pmsmtpserver.log").find("right"), std::string::npos);

  // Not from the network in the clear.
  std::shared_ptr<FakeConnection> remote = Client("192.0.2.9");
  Send(*remote, "EHLO x\r\n");
  EXPECT_EQ(remote->received.find("AUTH"), std::string::npos);
}

// Lines that waited for the login check or the failure delay are handled
// as a read is: their time-out is that of the state they end in.
TEST_F(DefencesTest, LinesHeldBehindAuthRestartTheTimeOutOfTheirState) {
  folder_.Write("smtpusers.txt", "fax@example.com:" + *smtp::HashPassword("right") + "\n");
  WriteIni("CommandTimeout=30\nDataTimeout=60\n");
  Start();
  HostCalls().users = {"fax@example.com"};
  const std::string pipelined = "\r\nMAIL FROM:<fax@example.com>\r\nRCPT TO:<1@fax>\r\nDATA\r\n";
  for (const std::string password : {"right", "wrong"}) {
    SCOPED_TRACE(password);
    std::shared_ptr<FakeConnection> client = Client("127.0.0.1");
    Send(*client, "EHLO x\r\n");
    Send(*client, "AUTH PLAIN " + codec::EncodeBase64("\0fax@example.com\0"s + password) + pipelined);
    client->idle_timeout = milliseconds(1);
    EXPECT_EQ(env_.FinishBackground(), 1u);
    if (password == "wrong") client->RunDelayed();
    EXPECT_NE(client->received.find("354 "), std::string::npos) << client->received;
    EXPECT_EQ(client->idle_timeout, milliseconds(60000));
  }
}

std::string PlainResponse(const std::string& login, const std::string& password) {
  return codec::EncodeBase64("\0"s + login + "\0"s + password);
}

// The password checks run on the environment's workers, kMaxLoginChecks at
// most; an answer that comes after its client left is dropped, and its
// place is free again all the same.
TEST_F(DefencesTest, LoginChecksRunInTheBackgroundWithinABound) {
  folder_.Write("smtpusers.txt", "fax@example.com:" + *smtp::HashPassword("right") + "\n");
  WriteIni("MaxConnections=0\nMaxConnectionsPerClient=0\n");
  Start();
  const std::string right = "AUTH PLAIN " + PlainResponse("fax@example.com", "right") + "\r\n";
  std::vector<std::shared_ptr<FakeConnection>> clients;
  for (int i = 0; i <= ServerIntake::kMaxLoginChecks; ++i) {
    clients.push_back(Client());
    Send(*clients.back(), "EHLO x\r\n");
    clients.back()->received.clear();
  }
  for (int i = 0; i < ServerIntake::kMaxLoginChecks; ++i) Send(*clients[i], right);
  std::shared_ptr<FakeConnection> late = clients.back();
  Send(*late, right);
  EXPECT_EQ(late->received, "454 4.7.0 Temporary authentication failure\r\n");
  EXPECT_EQ(env_.background.size(), static_cast<std::size_t>(ServerIntake::kMaxLoginChecks));

  // Half the clients leave while their passwords are checked.
  for (int i = 0; i < ServerIntake::kMaxLoginChecks; i += 2) clients[i]->Close();
  EXPECT_EQ(env_.FinishBackground(), static_cast<std::size_t>(ServerIntake::kMaxLoginChecks));
  for (int i = 0; i < ServerIntake::kMaxLoginChecks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->received, i % 2 ? "235 2.7.0 Authentication successful\r\n" : "");
  }
  const std::string log = folder_.Read("logs/pmsmtpserver.log");
  std::size_t authenticated = 0;
  for (std::size_t at = 0; (at = log.find("AUTH: fax@example.com authenticated", at)) != std::string::npos; ++at)
    ++authenticated;
  EXPECT_EQ(authenticated, static_cast<std::size_t>(ServerIntake::kMaxLoginChecks / 2));

  // Every place is free again; an unknown login is checked as long as a
  // known one (against a stand-in), so that the answer's time tells nothing.
  late->received.clear();
  Send(*late, "AUTH PLAIN " + PlainResponse("nobody@example.com", "right") + "\r\n");
  EXPECT_EQ(env_.background.size(), 1u);
  env_.FinishBackground();
  late->RunDelayed();
  EXPECT_EQ(late->received, "535 5.7.8 Authentication credentials invalid\r\n");
  Send(*late, right);
  env_.FinishBackground();
  EXPECT_EQ(late->received, "535 5.7.8 Authentication credentials invalid\r\n235 2.7.0 Authentication successful\r\n");
}

// Failed logins count for the client's address across its connections: the
// tenth locks it out for the rest of the hour (logged once), a check under
// way then is not answered, and a login from there, right or not, gets 454
// without a check; a successful login before did not erase the count, and
// another address is not touched.
TEST_F(DefencesTest, FailedLoginsOfOneAddressLockItOutAcrossConnections) {
  folder_.Write("smtpusers.txt", "fax@example.com:" + *smtp::HashPassword("right") + "\n");
  WriteIni("MaxConnectionsPerClient=0\n");
  Start();
  const std::string wrong = "AUTH PLAIN " + PlainResponse("fax@example.com", "wrong") + "\r\n";
  const std::string right = "AUTH PLAIN " + PlainResponse("fax@example.com", "right") + "\r\n";
  auto greeted = [&](const std::string& address) {
    std::shared_ptr<FakeConnection> client = Client(address);
    Send(*client, "EHLO x\r\n");
    client->received.clear();
    return client;
  };
  std::vector<std::shared_ptr<FakeConnection>> guessers;
  for (int i = 0; i < 5; ++i) guessers.push_back(greeted("127.0.0.1"));
  for (int failure = 1; failure <= 9; ++failure) {
    FakeConnection& guesser = *guessers[failure % 5];
    guesser.received.clear();
    Send(guesser, wrong);
    env_.FinishBackground();
    guesser.RunDelayed();
    EXPECT_EQ(guesser.received, "535 5.7.8 Authentication credentials invalid\r\n") << failure;
    if (failure == 5) {
      std::shared_ptr<FakeConnection> user = greeted("127.0.0.1");
      Send(*user, right);
      env_.FinishBackground();
      EXPECT_EQ(user->received, "235 2.7.0 Authentication successful\r\n");
    }
  }
  // The tenth failure, while a right password from the address is checked.
  std::shared_ptr<FakeConnection> user = greeted("127.0.0.1");
  guessers[0]->received.clear();
  Send(*guessers[0], wrong);
  Send(*user, right);
  EXPECT_EQ(env_.FinishBackground(), 2u);
  guessers[0]->RunDelayed();
  EXPECT_EQ(guessers[0]->received, "535 5.7.8 Authentication credentials invalid\r\n");
  EXPECT_EQ(user->received, "454 4.7.0 Temporary authentication failure\r\n");
  const std::string lock_line =
      std::to_string(guessers[0]->handle()) +
      " AUTH: 10 failed logins from 127.0.0.1 within 3600 s, every AUTH from it refused for 3600 s";
  EXPECT_FALSE(LogFrom(lock_line).empty());

  for (const std::string& attempt : {wrong, right}) {
    std::shared_ptr<FakeConnection> late = greeted("127.0.0.1");
    Send(*late, attempt);
    EXPECT_EQ(late->received, "454 4.7.0 Temporary authentication failure\r\n");
    EXPECT_TRUE(env_.background.empty());
    EXPECT_TRUE(late->connected());
  }
  std::shared_ptr<FakeConnection> other = greeted("127.0.0.2");
  Send(*other, right);
  env_.FinishBackground();
  EXPECT_EQ(other->received, "235 2.7.0 Authentication successful\r\n");

  const std::string log = folder_.Read("logs/pmsmtpserver.log");
  EXPECT_EQ(log.find("failed logins from", log.find("failed logins from") + 1), std::string::npos);

  // The hour is over.
  env_.steady_now += std::chrono::hours(1);
  std::shared_ptr<FakeConnection> back = greeted("127.0.0.1");
  Send(*back, right);
  env_.FinishBackground();
  EXPECT_EQ(back->received, "235 2.7.0 Authentication successful\r\n");
}

TEST_F(DefencesTest, AnAnswerAfterTheServerEndedIsDropped) {
  folder_.Write("smtpusers.txt", "fax@example.com:" + *smtp::HashPassword("right") + "\n");
  Start();
  std::shared_ptr<FakeConnection> client = Client();
  Send(*client, "EHLO x\r\nAUTH PLAIN " + PlainResponse("fax@example.com", "right") + "\r\n");
  Stop();
  EXPECT_EQ(env_.FinishBackground(), 1u);
  EXPECT_EQ(client->received.find("235 "), std::string::npos);
}

}  // namespace
}  // namespace pm::smtpserver
