#include "smtpserver/dialogue/smtp_auth.h"

#include <gtest/gtest.h>

#include "mailcodec/base64.h"
#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp {
namespace {

using testing::Connection;
using Replies = std::vector<std::string>;
using std::string_literals::operator""s;

// Text with NULs must come in as a string with the s suffix: a plain literal would end at its
// first NUL, and "\0fax" would encode as nothing. A digit from 0 to 7 right after \0 would join
// the escape and change the byte.
std::string B64(std::string_view text) { return codec::EncodeBase64(text); }

// A loopback client with the login fax@example.com, known to the users
// library as boss@example.com is, greeted with EHLO.
void LogInReady(Connection& e) {
  // Loopback, because AUTH is not offered to other addresses without TLS.
  e.host.client_address = "127.0.0.1";
  e.host.logins["fax@example.com"] = "right";
  e.host.users["fax@example.com"] = 3;
  e.host.users["boss@example.com"] = 4;
  e.Say("EHLO client\r\n");
}

// The replies to `lines`, each sent on its own.
Replies SayEach(Connection& e, const std::vector<std::string>& lines) {
  // Collects the replies of all lines in one list, so a line that got none leaves no gap to see.
  Replies replies;
  for (const std::string& line : lines)
    for (const std::string& reply : e.Say(line + "\r\n")) replies.push_back(reply);
  return replies;
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() { LogInReady(c); }
  Connection c;
};

// Where AUTH is not offered it is refused, whatever follows it, and no
// login is checked; its secret stays out of the log all the same. With
// logins, a client in the clear on the network is told that it needs TLS
// (RFC 4954 section 4: 538); without logins AUTH is an unknown command (RFC
// 5321 section 4.2.4: 500).
TEST_F(AuthTest, AuthIsOfferedAndTakenOnlyWithLoginsAndFromLoopbackOrUnderTls) {
  const std::string k538 = "538 5.7.11 Encryption required for requested authentication mechanism";
  const std::string k500 = "500 Unrecognized command";
  struct Case {
    const char* name;
    const char* address;
    bool tls;
    bool logins;
    std::string refusal;  // the reply to AUTH; empty: offered
  } cases[] = {
      {"loopback", "127.0.0.1", false, true, ""},
      {"other loopback", "127.0.0.2", false, true, ""},
      {"loopback v6", "::1", false, true, ""},
      // The socket layer shows an IPv4 client of a dual-stack port as IPv4
      // (the end-to-end tests see 127.0.0.1 there); the mapped text itself
      // is not taken for loopback.
      {"v4-mapped text", "::ffff:127.0.0.1", false, true, k538},
      {"network in the clear", "192.0.2.7", false, true, k538},
      {"network v6 in the clear", "2001:db8::25", false, true, k538},
      {"network under TLS", "192.0.2.7", true, true, ""},
      {"no logins, loopback", "127.0.0.1", false, false, k500},
      {"no logins, network in the clear", "192.0.2.7", false, false, k500},
      {"no logins, under TLS", "192.0.2.7", true, false, k500},
  };
  const std::string plain = "AUTH PLAIN " + B64("\0fax@example.com\0right"s);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool offered = k.refusal.empty();
    Connection e;
    e.host.client_address = k.address;
    if (k.logins) e.host.logins["fax@example.com"] = "right";
    e.session().Tls = k.tls;
    const Replies replies = e.Say("EHLO client\r\n");
    Replies expected = {"250-mx.test Hello client [" + std::string(k.address) + "]", "250-SIZE 31457280",
                        "250-8BITMIME"};
    if (offered) expected.push_back("250-AUTH PLAIN LOGIN");
    expected.push_back("250 HELP");
    EXPECT_EQ(replies, expected);

    // LOGIN: a user name after a refused AUTH is just another unknown line.
    const Replies login = offered ? Replies{"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"} : Replies{k.refusal, k500};
    EXPECT_EQ(SayEach(e, {"AUTH LOGIN", B64("fax@example.com")}), login);
    if (offered) e.Say("*\r\n");
    EXPECT_EQ(e.Say(plain + "\r\n"), offered ? Replies{"235 2.7.0 Authentication successful"} : Replies{k.refusal});
    EXPECT_EQ(e.host.login_checks.size(), offered ? 1u : 0u);
    EXPECT_EQ(e.session().AuthenticatedLogin.empty(), !offered);
    EXPECT_EQ(e.host.LogLinesStartingWith("> AUTH PLAIN"), Replies{"> AUTH PLAIN ****"});
  }
}

// The password is checked off the program's thread: until the answer comes
// the connection's lines wait, in order, and other connections go on.
TEST_F(AuthTest, TheLinesWaitForTheAnswerOfTheCheck) {
  OnClientRead(c.session(), "AUTH PLAIN " + B64("\0fax@example.com\0right"s) + "\r\nNOOP\r\n");
  OnClientRead(c.session(), "MAIL FROM:<fax@example.com>\r\n");
  EXPECT_EQ(c.host.TakeReplies(), Replies{});
  EXPECT_EQ(c.host.pending_checks.size(), 1u);

  Connection other;
  EXPECT_EQ(other.Say("NOOP\r\n"), Replies{"250 OK"});

  c.host.RunLoginChecks();
  EXPECT_EQ(c.host.TakeReplies(),
            (Replies{"235 2.7.0 Authentication successful", "250 OK", "250 fax@example.com OK"}));
  // A wrong password: its answer first, then the delay, then the 535.
  Connection e;
  LogInReady(e);
  OnClientRead(e.session(), "AUTH PLAIN " + B64("\0fax@example.com\0wrong"s) + "\r\nNOOP\r\n");
  EXPECT_TRUE(e.host.delays.empty());
  e.host.RunLoginChecks();
  EXPECT_EQ(e.host.delays, std::vector<std::chrono::milliseconds>{kAuthFailureDelay});
  EXPECT_EQ(e.host.TakeReplies(), Replies{});
  e.host.RunDelayed();
  EXPECT_EQ(e.host.TakeReplies(), (Replies{"535 5.7.8 Authentication credentials invalid", "250 OK"}));
}

// A server with too many checks under way says so (RFC 4954 section 6); it
// is no failed login of the client's, which may try again at once.
TEST_F(AuthTest, TooManyChecksUnderWayIsATemporaryFailure) {
  c.host.checks_busy = true;
  const std::string plain = "AUTH PLAIN " + B64("\0fax@example.com\0right"s) + "\r\n";
  for (int i = 0; i < kMaxAuthFailures; ++i)
    EXPECT_EQ(c.Say(plain), Replies{"454 4.7.0 Temporary authentication failure"});
  EXPECT_EQ(c.Say("AUTH LOGIN\r\n" + B64("fax@example.com") + "\r\n" + B64("right") + "\r\n"),
            (Replies{"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "454 4.7.0 Temporary authentication failure"}));
  EXPECT_TRUE(c.host.connected);
  EXPECT_EQ(c.session().Auth.failures, 0);
  EXPECT_TRUE(c.host.delays.empty());
  EXPECT_EQ(c.host.LogLinesStartingWith("AUTH: ").back(),
            "AUTH: too many logins being checked, fax@example.com told to try again later");
  c.host.checks_busy = false;
  EXPECT_EQ(c.Say(plain), Replies{"235 2.7.0 Authentication successful"});
}

// The host counts every failed login for the client's address; once the
// address is locked out, AUTH is answered 454 at once, whatever follows it,
// and the answer of a check that ran meanwhile is withheld alike. Neither
// is a failure of the connection's own.
TEST_F(AuthTest, AnAddressLockedOutGets454AndNoAnswer) {
  const std::string wrong = "AUTH PLAIN " + B64("\0fax@example.com\0wrong"s);
  const std::string right = "AUTH PLAIN " + B64("\0fax@example.com\0right"s);
  const std::string other_identity = "AUTH PLAIN " + B64("boss@example.com\0fax@example.com\0right"s);
  struct Case {
    const char* name;
    std::string attempt;
    bool locked_before;  // at the AUTH command
    bool locked_after;   // when the check's answer comes
    Replies replies;
    int counted;         // failures counted for the address
    bool checked;
  } cases[] = {
      {"wrong password counted", wrong, false, false, {"535 5.7.8 Authentication credentials invalid"}, 1, true},
      {"other identity counted", other_identity, false, false, {"535 5.7.8 Authentication credentials invalid"}, 1,
       false},
      {"right password not counted", right, false, false, {"235 2.7.0 Authentication successful"}, 0, true},
      {"locked out: PLAIN", right, true, true, {"454 4.7.0 Temporary authentication failure"}, 0, false},
      {"locked out: LOGIN gets no prompt", "AUTH LOGIN", true, true, {"454 4.7.0 Temporary authentication failure"},
       0, false},
      {"locked out while a right one is checked", right, false, true, {"454 4.7.0 Temporary authentication failure"},
       0, true},
      {"locked out while a wrong one is checked", wrong, false, true, {"454 4.7.0 Temporary authentication failure"},
       0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection e;
    LogInReady(e);
    e.host.locked_out = k.locked_before;
    OnClientRead(e.session(), k.attempt + "\r\nNOOP\r\n");
    e.host.locked_out = k.locked_after;
    e.host.RunLoginChecks();
    e.host.RunDelayed();
    Replies expected = k.replies;
    expected.push_back("250 OK");  // the line behind it, in its turn
    EXPECT_EQ(e.host.TakeReplies(), expected);
    EXPECT_EQ(e.host.failed_logins_counted, k.counted);
    EXPECT_EQ(e.session().Auth.failures, k.counted);
    EXPECT_EQ(e.host.login_checks.size(), k.checked ? 1u : 0u);
    EXPECT_EQ(e.session().AuthenticatedLogin.empty(), k.replies.front()[0] != '2');
    EXPECT_EQ(e.session().Auth.step, AuthExchange::Step::kNone);
    EXPECT_TRUE(e.host.connected);
  }
}

TEST_F(AuthTest, PlainAndLoginSucceed) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Replies replies;
  } cases[] = {
      {"PLAIN with initial response",
       {"AUTH PLAIN " + B64("\0fax@example.com\0right"s)},
       {"235 2.7.0 Authentication successful"}},
      {"PLAIN after 334",
       {"auth plain", B64("fax@example.com\0fax@example.com\0right"s)},
       {"334 ", "235 2.7.0 Authentication successful"}},
      {"LOGIN",
       {"AUTH LOGIN", B64("FAX@example.com"), B64("right")},
       {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 2.7.0 Authentication successful"}},
      {"LOGIN with the user name at once",
       {"AUTH LOGIN " + B64("fax@example.com"), B64("right")},
       {"334 UGFzc3dvcmQ6", "235 2.7.0 Authentication successful"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection e;
    LogInReady(e);
    // The LOGIN case gives its user name in capitals, so that spelling gets an entry of its own.
    e.host.logins["FAX@example.com"] = "right";
    EXPECT_EQ(SayEach(e, k.lines), k.replies);
    EXPECT_FALSE(e.session().AuthenticatedLogin.empty());
    // Valid credentials again, so the 503 can only come from the login already in force.
    EXPECT_EQ(e.Say("AUTH PLAIN " + B64("\0fax@example.com\0right"s) + "\r\n"),
              Replies{"503 5.5.1 Already authenticated"});
  }
}

TEST_F(AuthTest, TheSecretsNeverReachTheLog) {
  c.Say("AUTH PLAIN " + B64("\0fax@example.com\0right"s) + "\r\n");
  Connection e;
  LogInReady(e);
  // The three lines arrive in one read and are still logged and handled one after the other.
  e.Say("AUTH LOGIN\r\n" + B64("fax@example.com") + "\r\n" + B64("right") + "\r\n");
  for (const auto* log : {&c.host.log, &e.host.log})
    for (const std::string& line : *log) {
      // In the PLAIN response the password starts at byte 17, which is no multiple of three, so
      // its base64 there differs from B64("right"). The exact comparison with "> AUTH PLAIN ****"
      // below covers that form.
      EXPECT_EQ(line.find("right"), std::string::npos) << line;
      EXPECT_EQ(line.find(B64("right")), std::string::npos) << line;
    }
  EXPECT_EQ(c.host.LogLinesStartingWith("> AUTH"), Replies{"> AUTH PLAIN ****"});
  EXPECT_EQ(e.host.LogLinesStartingWith("> "), (Replies{"> EHLO client", "> AUTH LOGIN", "> ****", "> ****"}));
  // The login reached the check decoded and whole, so the masking touches only the log.
  EXPECT_EQ(c.host.login_checks, std::vector<std::string>{"fax@example.com"});
  EXPECT_EQ(e.host.LogLinesStartingWith("AUTH: "), Replies{"AUTH: fax@example.com authenticated"});
}

TEST_F(AuthTest, AFailureIsAnsweredAfterTheDelayAndHoldsTheLinesBehindIt) {
  // The NOOP comes in the same read as the failed login and has to wait with it.
  EXPECT_EQ(c.Say("AUTH PLAIN " + B64("\0fax@example.com\0wrong"s) + "\r\nNOOP\r\n"), Replies{});
  EXPECT_EQ(c.host.delays, std::vector<std::chrono::milliseconds>{kAuthFailureDelay});
  EXPECT_EQ(c.Say("NOOP\r\n"), Replies{});  // still waiting
  c.host.RunDelayed();
  // The 535 comes first, then one "250 OK" for each of the two NOOPs held back, in the order they
  // came.
  EXPECT_EQ(c.host.TakeReplies(), (Replies{"535 5.7.8 Authentication credentials invalid", "250 OK", "250 OK"}));
  EXPECT_EQ(c.host.LogLinesStartingWith("AUTH: "), Replies{"AUTH: login failed for fax@example.com"});
  EXPECT_TRUE(c.host.connected);
}

TEST_F(AuthTest, AFailedNameThatIsNoLoginNeverReachesTheLog) {
  // A password typed at the user name prompt, as LOGIN asks for the name first.
  c.Say("AUTH LOGIN\r\n" + B64("Secret-Pa55") + "\r\n" + B64("whatever") + "\r\n");
  c.host.RunDelayed();
  for (const std::string& line : c.host.log) EXPECT_EQ(line.find("Secret-Pa55"), std::string::npos) << line;
  EXPECT_EQ(c.host.LogLinesStartingWith("AUTH: "), Replies{"AUTH: login failed for an unknown login"});
}

// RFC 4954 section 4: a response line may be 12288 octets, more than a
// command line; a longer one ends the exchange, and the line after it is a
// command again, never taken for the password.
TEST_F(AuthTest, ResponseLinesUpToTheAuthLimitAndOneOverItEndsTheExchange) {
  const std::string user = B64("fax@example.com");
  const std::string long_password(9000, 'p');  // base64 of it: 12000 characters
  EXPECT_EQ(SayEach(c, {"AUTH LOGIN", user}), (Replies{"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"}));
  EXPECT_EQ(c.Say(B64(long_password) + "\r\n"), Replies{});
  EXPECT_EQ(c.host.login_checks, std::vector<std::string>{"fax@example.com"});
  c.host.RunDelayed();
  c.host.TakeReplies();

  Connection e;
  LogInReady(e);
  EXPECT_EQ(e.Say("AUTH LOGIN\r\n" + std::string(kMaxAuthLine + 10, 'A') + "\r\n"),
            (Replies{"334 VXNlcm5hbWU6", "500 5.5.6 Authentication Exchange line is too long"}));
  EXPECT_EQ(e.Say("NOOP\r\n"), Replies{"250 OK"});
  EXPECT_TRUE(e.host.login_checks.empty());
  for (const std::string& line : e.host.log) EXPECT_EQ(line.find("AAAAAAAA"), std::string::npos) << line.substr(0, 40);
}

TEST_F(AuthTest, TheThirdFailureEndsTheConnection) {
  const std::vector<std::string> attempts = {
      "AUTH PLAIN " + B64("\0fax@example.com\0wrong"s),
      "AUTH PLAIN " + B64("\0nobody@example.com\0right"s),
      // Another identity than the login is never granted.
      "AUTH PLAIN " + B64("boss@example.com\0fax@example.com\0right"s),
  };
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    c.Say(attempts[i] + "\r\n");
    c.host.RunDelayed();
    if (i + 1 < attempts.size()) {
      EXPECT_EQ(c.host.TakeReplies(), Replies{"535 5.7.8 Authentication credentials invalid"});
    }
  }
  EXPECT_EQ(c.host.TakeReplies(), Replies{"421 4.7.0 mx.test Too many failed authentications, closing connection"});
  EXPECT_FALSE(c.host.connected);
  EXPECT_TRUE(c.session().AuthenticatedLogin.empty());
}

// None of these exchanges reaches a password check, so they are answered at once, without the
// delay of a failed login. The case "no NULs" is valid base64 and fails only on its missing
// separators; in the transaction case the "=" is never decoded, since StartAuth refuses before it
// reads the mechanism.
TEST_F(AuthTest, BrokenExchanges) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Replies replies;
  } cases[] = {
      {"no mechanism", {"AUTH"}, {"501 5.5.4 Syntax: AUTH mechanism [initial-response]"}},
      {"blank mechanism", {"AUTH "}, {"501 5.5.4 Syntax: AUTH mechanism [initial-response]"}},
      {"unknown mechanism", {"AUTH CRAM-MD5"}, {"504 5.5.4 Unrecognized authentication mechanism"}},
      {"cancelled", {"AUTH LOGIN", "*"}, {"334 VXNlcm5hbWU6", "501 5.0.0 Authentication cancelled"}},
      {"not base64", {"AUTH PLAIN AG$$"}, {"501 5.5.2 Cannot decode response"}},
      {"no NULs", {"AUTH PLAIN " + B64("fax@example.com right")}, {"501 5.5.2 Cannot decode response"}},
      {"during a transaction", {"MAIL FROM:<fax@example.com>", "AUTH PLAIN =" },
       {"250 fax@example.com OK", "503 5.5.1 AUTH not permitted during a mail transaction"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection e;
    LogInReady(e);
    EXPECT_EQ(SayEach(e, k.lines), k.replies);
    // A step left behind would make the NOOP below be read as a response instead of a command.
    EXPECT_EQ(e.session().Auth.step, AuthExchange::Step::kNone);
    EXPECT_TRUE(e.host.delays.empty());
    // Back to commands.
    EXPECT_EQ(e.Say("NOOP\r\n"), Replies{"250 OK"});
  }
}

TEST_F(AuthTest, AfterAuthTheSenderMustBeTheLogin) {
  c.host.require_auth = true;
  EXPECT_EQ(c.Say("MAIL FROM:<fax@example.com>\r\n"), Replies{"530 5.7.0 Authentication required"});
  // The refused MAIL FROM opened no transaction, so a recipient is out of sequence.
  EXPECT_EQ(c.Say("RCPT TO:<1@fax>\r\n"), Replies{"503 Bad sequence of commands"});
  c.Say("AUTH PLAIN " + B64("\0fax@example.com\0right"s) + "\r\n");
  // Another user's address, though the users library knows it: 553 as for
  // an unknown sender, with its readable-log line.
  EXPECT_EQ(c.Say("MAIL FROM:<boss@example.com>\r\n"),
            Replies{"553 Requested action not taken: mailbox name not allowed"});
  // Exactly one line: the earlier 530 wrote none to the readable log.
  EXPECT_EQ(c.host.readable_log.size(), 1u);
  // The login compares without regard to case.
  c.host.users["Fax@Example.com"] = 3;
  EXPECT_EQ(c.Say("MAIL FROM:<Fax@Example.com>\r\n"), Replies{"250 Fax@Example.com OK"});
  // The login must still be a user of the fax application.
  c.host.users.erase("fax@example.com");
  EXPECT_EQ(c.Say("MAIL FROM:<fax@example.com>\r\n"),
            Replies{"553 Requested action not taken: mailbox name not allowed"});
}

// A relay's login (an MTA that sends for the whole office) may send in the
// name of any user; the users library still decides who is one.
TEST_F(AuthTest, ARelayLoginSendsForEveryUser) {
  c.host.require_auth = true;
  c.host.relay_logins.insert("fax@example.com");
  c.Say("AUTH PLAIN " + B64("\0fax@example.com\0right"s) + "\r\n");
  EXPECT_EQ(c.Say("MAIL FROM:<boss@example.com>\r\n"), Replies{"250 boss@example.com OK"});
  EXPECT_EQ(c.Say("MAIL FROM:<fax@example.com>\r\n"), Replies{"250 fax@example.com OK"});
  EXPECT_EQ(c.Say("MAIL FROM:<stranger@example.com>\r\n"),
            Replies{"553 Requested action not taken: mailbox name not allowed"});
  EXPECT_EQ(c.host.readable_log.size(), 1u);
}

TEST_F(AuthTest, LoopbackAddresses) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  // The IPv4-mapped form does not count as loopback, because only the start of the text is
  // compared.
  EXPECT_FALSE(IsLoopbackAddress("::ffff:127.0.0.1"));
  // Begins with 127 but has no dot after it, which is why the prefix compared is "127." with its
  // dot.
  EXPECT_FALSE(IsLoopbackAddress("1270::1"));
}

}  // namespace
}  // namespace pm::smtp
