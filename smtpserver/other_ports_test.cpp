// The listening ports beside Port: SubmissionPort (STARTTLS, then AUTH,
// before MAIL FROM) and TlsPort (TLS from the first byte), each with the
// limits, filter and time-outs of the main port, their log lines and the
// ports of the status block. The handshakes themselves run over real
// sockets in the end-to-end tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/tls_certs_for_tests.h"
#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/server_fixture.h"

namespace pm::smtpserver {
namespace {

using testing::FakeConnection;
using testing::FakeListeningSocket;
using Lines = std::vector<std::string>;

constexpr int32_t kSubmissionPort = 2587;
constexpr int32_t kTlsPort = 2465;

// Adds a certificate pair and a start with both other ports to the common server fixture. The
// tests drive fake listeners, connections and timers by hand, so a handshake or a retry happens at
// the moment a test asks for it.
class OtherPortsTest : public testing::ServerTest {
 protected:
  // The pair must be on disk before StartWithPorts, whose settings name tls/good.crt and
  // tls/good.key relative to the fixture's folder.
  OtherPortsTest() {
    testing::HostCalls().users = {"a@b.example"};
    const std::string tls = folder_.dir() + "tls/";
    platform::CreateDirectories(tls);
    platform::testing::Issued ca = platform::testing::Issue({.common_name = "Test CA", .is_ca = true}, nullptr);
    platform::testing::WritePair(tls, "good", platform::testing::Issue({.common_name = "localhost"}, &ca));
  }

  // Both other ports, a certificate and `more` keys.
  void StartWithPorts(const std::string& more = "") {
    // `more` comes last, after a complete line, so a test can add whole keys such as
    // "MaxConnectionsPerClient=2\n".
    WriteIni("SubmissionPort=" + std::to_string(kSubmissionPort) + "\nTlsPort=" + std::to_string(kTlsPort) +
             "\nTlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n" + more);
    Start();
  }

  // Takes the lines out of the client's buffer, so a second call gives the replies since the first
  // one. A test that compares a whole list relies on this to leave out the greeting it has already
  // taken.
  static Lines Replies(FakeConnection& client) { return smtp::testing::TakeLines(client.received); }

  // Compares whole lines, so the two leading spaces of the start settings count: "  TlsPort =
  // 2465" is found, "TlsPort = 2465" is not the same line.
  bool Logged(const std::string& line) const {
    const Lines log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  // Index 0 is the main port, 1 the submission port and 2 the TLS port. The number and the
  // listening flag are read apart because a closed port keeps its number.
  int32_t StatusPort(std::size_t index) { return server_->status_block()->PortOf(index); }
  bool StatusListens(std::size_t index) { return server_->status_block()->PortListens(index); }
};

TEST_F(OtherPortsTest, EveryPortListensAndIsLoggedAndPublished) {
  StartWithPorts();
  // Asserted rather than expected, because the lines below dereference the listeners.
  ASSERT_NE(env_.ListenerOn(kSubmissionPort), nullptr);
  ASSERT_NE(env_.ListenerOn(kTlsPort), nullptr);
  EXPECT_TRUE(env_.ListenerOn(kSubmissionPort)->active());
  EXPECT_TRUE(env_.ListenerOn(kTlsPort)->active());
  for (const char* line : {"  SubmissionPort = 2587", "  TlsPort = 2465", "Submission Socket Create... Ok",
                           "TLS Socket Create... Ok", "Submission Socket Run... Ok, port 2587",
                           "TLS Socket Run... Ok, port 2465", "Server Run... Ok"})
    EXPECT_TRUE(Logged(line)) << line;
  EXPECT_EQ(StatusPort(0), testing::kSmtpPort);
  EXPECT_EQ(StatusPort(1), kSubmissionPort);
  EXPECT_EQ(StatusPort(2), kTlsPort);
  for (std::size_t i = 0; i < kPortCount; ++i) EXPECT_TRUE(StatusListens(i)) << i;

  // Stop makes the sockets inactive but leaves them and their numbers in place; Run makes the same
  // ports active again. Only the listening flag in the status block tells the two states apart.
  Command(static_cast<int32_t>(ControlCommand::Stop));
  EXPECT_FALSE(env_.ListenerOn(kSubmissionPort)->active());
  EXPECT_FALSE(env_.ListenerOn(kTlsPort)->active());
  EXPECT_EQ(StatusPort(1), kSubmissionPort) << "still set";
  EXPECT_FALSE(StatusListens(1));
  Command(static_cast<int32_t>(ControlCommand::Run));
  EXPECT_TRUE(env_.ListenerOn(kTlsPort)->active());
  EXPECT_EQ(StatusPort(2), kTlsPort);
  EXPECT_TRUE(StatusListens(2));
}

TEST_F(OtherPortsTest, NoOtherPortAtTheDefaults) {
  Start();
  // A port left at 0 gets no socket at all, not an inactive one, and its setting is not logged.
  EXPECT_EQ(env_.sockets.size(), 2u) << "the SMTP port and the readable log's";
  EXPECT_FALSE(Logged("  SubmissionPort = 0"));
  EXPECT_EQ(StatusPort(1), 0);
}

TEST_F(OtherPortsTest, APortThatCannotBeBoundIsReportedAndTheOthersServe) {
  // Taken before the start, so that the very first bind of this port fails while the other two
  // succeed.
  env_.taken_ports.insert(kSubmissionPort);
  StartWithPorts();
  // The log is read from the failure line on, which makes log[1] the line right after it; hence
  // the check for two lines first.
  const Lines log = LogFrom("Submission Socket Run... Failed");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("Error: Address already in use", 0), 0u) << log[1];
  EXPECT_TRUE(Smtp()->active());
  EXPECT_TRUE(env_.ListenerOn(kTlsPort)->active());
  EXPECT_EQ(StatusPort(1), kSubmissionPort);
  EXPECT_FALSE(StatusListens(1));
  EXPECT_EQ(StatusPort(2), kTlsPort);
  EXPECT_TRUE(StatusListens(2));
}

// The other ports serve while the main one cannot be bound, and a stop
// command closes them as well.
TEST_F(OtherPortsTest, TheOtherPortsServeWhileTheMainOneIsTaken) {
  // With the main port taken, index 0 is the one that does not listen, while 1 and 2 do: a failed
  // main bind must not end the start before the other ports are opened.
  env_.taken_ports = {testing::kSmtpPort};
  StartWithPorts();
  EXPECT_FALSE(Smtp()->active());
  EXPECT_TRUE(env_.ListenerOn(kSubmissionPort)->active());
  EXPECT_TRUE(env_.ListenerOn(kTlsPort)->active());
  EXPECT_FALSE(StatusListens(0));
  EXPECT_TRUE(StatusListens(1));
  EXPECT_TRUE(StatusListens(2));
  EXPECT_TRUE(Logged("Error: SMTP port 2525 cannot be opened: Address already in use (98), on API 'bind'; "
                     "trying again every 30 s"));
  Command(static_cast<int32_t>(ControlCommand::Stop));
  EXPECT_FALSE(env_.ListenerOn(kSubmissionPort)->active());
  EXPECT_FALSE(env_.ListenerOn(kTlsPort)->active());
  EXPECT_TRUE(Logged("Server Stop"));
}

// A re-read that names a taken port: the port is shown as not listening,
// which pmctl reconfigure reads, and tried again.
TEST_F(OtherPortsTest, AReconfigureToATakenPortLeavesItNotListening) {
  StartWithPorts();
  // Set after the start, so both ports have been opened once and only the port named by the
  // re-read fails.
  env_.taken_ports = {2588};
  WriteIni("SubmissionPort=2588\nTlsPort=2465\nTlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n");
  Command(static_cast<int32_t>(ControlCommand::Reconfigure));
  EXPECT_TRUE(Logged("Error: submission port 2588 cannot be opened: Address already in use (98), on API 'bind'; "
                     "trying again every 30 s"));
  EXPECT_EQ(StatusPort(1), 2588);
  EXPECT_FALSE(StatusListens(1));
  EXPECT_TRUE(StatusListens(2));
  env_.taken_ports.clear();
  // The port must be free before the timer fires, or the retry would fail again. Firing it by hand
  // stands for the 30 s wait; no command is needed for the port to open.
  env_.TimerOf(ControlChannel::kListenRetryInterval)->Fire();
  EXPECT_TRUE(env_.ListenerOn(2588)->active());
  EXPECT_TRUE(StatusListens(1));
}

TEST_F(OtherPortsTest, SubmissionAsksForTlsAndThenForAuth) {
  StartWithPorts();
  FakeListeningSocket& submission = *env_.ListenerOn(kSubmissionPort);
  std::shared_ptr<FakeConnection> client = submission.Connect("192.0.2.7");
  // Three commands arrive in one piece. The last two replies answer MAIL FROM and STARTTLS, so the
  // refusal is second to last and does not keep STARTTLS from being accepted.
  submission.Receive(*client, "EHLO c\r\nMAIL FROM:<a@b.example>\r\nSTARTTLS\r\n");
  Lines replies = Replies(*client);
  EXPECT_EQ(replies[replies.size() - 2], "530 5.7.0 Must issue a STARTTLS command first");
  EXPECT_EQ(replies.back(), "220 2.0.0 Ready to start TLS");
  // Once TLS is up, the client says EHLO again and the same MAIL FROM is refused for another
  // reason: the TLS condition is met and the one for AUTH is next.
  client->FinishTls(true, "TLSv1.3, TLS_AES_128_GCM_SHA256");
  submission.Receive(*client, "EHLO c\r\nMAIL FROM:<a@b.example>\r\n");
  EXPECT_EQ(Replies(*client).back(), "530 5.7.0 Authentication required");
  // The main port goes on as its settings say.
  std::shared_ptr<FakeConnection> plain = Smtp()->Connect("192.0.2.7");
  // The same sender is accepted here without TLS or AUTH, which shows that the two conditions
  // belong to the submission port and not to the server's settings as a whole.
  Smtp()->Receive(*plain, "EHLO c\r\nMAIL FROM:<a@b.example>\r\n");
  EXPECT_EQ(Replies(*plain).back(), "250 a@b.example OK");
}

TEST_F(OtherPortsTest, TheTlsPortGreetsUnderTlsOnly) {
  StartWithPorts();
  FakeListeningSocket& tls = *env_.ListenerOn(kTlsPort);
  std::shared_ptr<FakeConnection> client = tls.Connect("192.0.2.7");
  // Checked before FinishTls: at this point the handshake has begun but no greeting may have been
  // sent, since it would go out unencrypted.
  ASSERT_NE(client->tls_context, nullptr) << "the handshake starts at once";
  EXPECT_EQ(client->received, "") << "nothing in the clear";
  EXPECT_GT(client->idle_timeout.count(), 0) << "the handshake is bounded";
  client->FinishTls(true, "TLSv1.3, TLS_AES_128_GCM_SHA256");
  Lines replies = Replies(*client);
  // The greeting is the one line that the finished handshake releases. It is taken here, so the
  // next comparison starts with the EHLO reply.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rfind("220 ", 0), 0u) << replies[0];
  tls.Receive(*client, "EHLO c\r\nSTARTTLS\r\nMAIL FROM:<a@b.example>\r\n");
  // EHLO does not offer STARTTLS under TLS, and sending it all the same gives 503 without harm to
  // the session: the MAIL FROM behind it is accepted, and without AUTH, unlike on the submission
  // port.
  EXPECT_EQ(Replies(*client), (Lines{"250-mx.test Hello c [192.0.2.7]", "250-SIZE 31457280", "250-8BITMIME",
                                     "250 HELP", "503 5.5.1 TLS already active", "250 a@b.example OK"}));
  // The leading number tells the clients apart: the first is 100, the failing one below is 101.
  EXPECT_TRUE(Logged("100 TLS started: TLSv1.3, TLS_AES_128_GCM_SHA256"));

  std::shared_ptr<FakeConnection> failing = tls.Connect("192.0.2.8");
  // A failed handshake closes the client with nothing sent. Its own log line is the one to look
  // for, because the usual disconnect line belongs to a session.
  failing->FinishTls(false, "wrong version number");
  EXPECT_FALSE(failing->connected());
  EXPECT_EQ(failing->received, "");
  EXPECT_TRUE(Logged("101 TLS handshake failed: wrong version number"));
  EXPECT_FALSE(Logged("101 Client disconnect")) << "no session was ever made";
}

TEST_F(OtherPortsTest, TheTlsPortWithoutACertificateClosesItsClients) {
  // The port still opens without a certificate; it is each client that is closed on arrival,
  // before a handshake begins.
  WriteIni("TlsPort=" + std::to_string(kTlsPort) + "\n");
  Start();
  std::shared_ptr<FakeConnection> client = env_.ListenerOn(kTlsPort)->Connect("192.0.2.7");
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(client->tls_context, nullptr);
  EXPECT_TRUE(Logged("100 No TLS certificate for the TLS port, client closed. IP = 192.0.2.7"));
}

TEST_F(OtherPortsTest, LimitsAndFilterCountOverEveryPort) {
  // Two connections per client over all ports together: the main port takes one and the TLS port
  // the second, so the third is refused on a port that has no other client.
  StartWithPorts("MaxConnectionsPerClient=2\nAllowedClients=192.0.2.0/24\n");
  std::shared_ptr<FakeConnection> first = Smtp()->Connect("192.0.2.7");
  std::shared_ptr<FakeConnection> second = env_.ListenerOn(kTlsPort)->Connect("192.0.2.7");  // in its handshake
  std::shared_ptr<FakeConnection> third = env_.ListenerOn(kSubmissionPort)->Connect("192.0.2.7");
  EXPECT_TRUE(first->connected());
  EXPECT_TRUE(second->connected());
  EXPECT_FALSE(third->connected());
  // The submission port starts in the clear, so the refused client can be told why.
  EXPECT_EQ(Replies(*third).back(), "421 4.7.0 mx.test Too many connections, try again later");
  std::shared_ptr<FakeConnection> stranger = env_.ListenerOn(kTlsPort)->Connect("198.51.100.1");
  EXPECT_FALSE(stranger->connected());
  EXPECT_EQ(stranger->tls_context, nullptr) << "refused before any handshake";
}

TEST_F(OtherPortsTest, AReconfigureTakesNewPorts) {
  StartWithPorts();
  // Leaving TlsPort out of the new settings sets it back to 0, which closes that port.
  WriteIni("SubmissionPort=2588\nTlsCertificate=tls/good.crt\nTlsKey=tls/good.key\n");
  Command(static_cast<int32_t>(ControlCommand::Reconfigure));
  EXPECT_TRUE(Logged("Submission Port = 2588"));
  EXPECT_TRUE(Logged("TLS Port = 0"));
  ASSERT_NE(env_.ListenerOn(2588), nullptr);
  EXPECT_TRUE(env_.ListenerOn(2588)->active());
  // The dropped port has no listener any more, while a stop command keeps the listener and makes
  // it inactive.
  EXPECT_EQ(env_.ListenerOn(kTlsPort), nullptr);
  EXPECT_EQ(StatusPort(1), 2588);
  EXPECT_EQ(StatusPort(2), 0);
  EXPECT_TRUE(StatusListens(1));
  EXPECT_FALSE(StatusListens(2));
}

// Each port beside the main one takes the main one's road when it cannot
// be bound: said once per reason in both logs and to the service manager,
// tried again every 30 s, and shown as not listening until it does.
struct TakenPort {
  const char* name;  // of its socket in the log
  const char* role;  // in the lines about its port
  int32_t port;
  std::size_t index;   // in the status block
  int32_t other_port;  // the one that serves meanwhile
};

class TakenOtherPortTest : public OtherPortsTest, public ::testing::WithParamInterface<TakenPort> {};

// Follows one port through four states in order: taken at the start, still taken on retries and a
// run command, free again, and stopped. Each part builds on the log and timer left by the one
// before.
TEST_P(TakenOtherPortTest, IsTriedAgainAndLoggedOncePerChange) {
  const TakenPort& row = GetParam();
  const std::string reason = "Address already in use (98), on API 'bind'";
  const std::string port = std::to_string(row.port);
  const std::string failed = std::string(row.name) + " Socket Run... Failed";
  // For the submission row this reads "submission port 2587 cannot be opened: Address already in
  // use (98), on API 'bind'; trying again every 30 s".
  const std::string failure =
      std::string(row.role) + " port " + port + " cannot be opened: " + reason + "; trying again every 30 s";
  env_.taken_ports = {row.port};
  StartWithPorts();
  const Lines start = LogFrom(failed);
  ASSERT_GE(start.size(), 3u);
  // The try logs its failure and the bare reason; the third line is the report that is made once
  // per reason.
  EXPECT_EQ(Lines(start.begin(), start.begin() + 3), (Lines{failed, "Error: " + reason, "Error: " + failure}));
  EXPECT_TRUE(Smtp()->active());
  EXPECT_TRUE(env_.ListenerOn(row.other_port)->active());
  const Lines readable = ReadableLog();
  EXPECT_NE(std::find(readable.begin(), readable.end(),
                      FillPlaceholders(cSMTPPortNotListening.builtin, {row.role, port, reason})),
            readable.end());
  EXPECT_EQ(StatusPort(row.index), row.port);
  EXPECT_FALSE(StatusListens(row.index));
  EXPECT_TRUE(server_->status_block()->Listening()) << "the main port's own word";
  // Ready from the main port alone, and its status keeps the failure.
  EXPECT_EQ(env_.service_states,
            (Lines{"not listening: " + failure, "listening: listening on port 2525; " + failure}));

  // Still taken: the tries say nothing; a run command tries it and logs
  // the try, but the reason that did not change is not said again.
  testing::FakeTimer* retry = env_.TimerOf(ControlChannel::kListenRetryInterval);
  ASSERT_NE(retry, nullptr);
  // The count marks where the log stands now, so that silence and new lines can both be checked
  // against it.
  const std::size_t lines = Log().size();
  retry->Fire();
  retry->Fire();
  EXPECT_EQ(Log().size(), lines);
  Command(static_cast<int32_t>(ControlCommand::Run));
  const Lines log = Log();
  // Exactly two new lines: the try and its reason. The third line seen at the start must be
  // missing, as the reason is the same.
  EXPECT_EQ(Lines(log.begin() + lines, log.end()), (Lines{failed, "Error: " + reason}));
  EXPECT_FALSE(StatusListens(row.index));

  env_.taken_ports.clear();
  retry->Fire();
  EXPECT_TRUE(env_.ListenerOn(row.port)->active());
  EXPECT_EQ(Log().back(), std::string(row.name) + " Socket Run... Ok, port " + port);
  EXPECT_EQ(ReadableLog().back(), FillPlaceholders(cSMTPPortListening.builtin, {row.role, port}));
  EXPECT_TRUE(StatusListens(row.index));
  // The failure is gone from the end of the state text, which leaves the main port's word alone.
  EXPECT_EQ(env_.service_states.back(), "listening: listening on port 2525");

  // A stop command closes every port on purpose: no retry opens one.
  Command(static_cast<int32_t>(ControlCommand::Stop));
  // No port is taken at this point, so a bind would succeed; the port stays closed because of the
  // stop command alone.
  retry->Fire();
  EXPECT_FALSE(env_.ListenerOn(row.port)->active());
  EXPECT_FALSE(StatusListens(row.index));
}

// Each row names the other port as the one that serves meanwhile. The socket's name becomes the
// test's suffix, so it must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Ports, TakenOtherPortTest,
                         ::testing::Values(TakenPort{"Submission", "submission", kSubmissionPort, 1, kTlsPort},
                                           TakenPort{"TLS", "TLS", kTlsPort, 2, kSubmissionPort}),
                         [](const ::testing::TestParamInfo<TakenPort>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pm::smtpserver
