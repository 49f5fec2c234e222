#include "mailpull/authenticate.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "mailcodec/base64.h"

namespace pm::mailpull {
namespace {

using testing::Event;
using testing::MemoryLog;
using testing::Piece;
using testing::TableServer;

// RFC 2195's example exchange.
constexpr const char* kChallenge = "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
constexpr const char* kCramResponse = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";
constexpr const char* kUser = "tim";
constexpr const char* kPassword = "tanstaaftanstaaf";
constexpr const char* kLoginUser = "dGlt";
constexpr const char* kLoginPassword = "dGFuc3RhYWZ0YW5zdGFhZg==";
constexpr const char* kPlain = "AHRpbQB0YW5zdGFhZnRhbnN0YWFm";

TEST(CramMd5ResponseTest, MatchesRfc2195) {
  EXPECT_EQ(CramMd5Response(kUser, kPassword, kChallenge), kCramResponse);
}

TEST(CramMd5ResponseTest, EmptyPasswordIsAnEmptyKey) {
  // HMAC-MD5 of the RFC 2195 challenge with an empty key.
  EXPECT_EQ(CramMd5Response(kUser, "", kChallenge), "dGltIGEwMGI1NGI4MjRhZmExOWVjMmRlMGY3M2NiMmEwNGMy");
}

TEST(PlainResponseTest, UserBetweenTwoNuls) {
  struct Row {
    const char* name;
    const char* user;
    const char* password;
    const char* line;
  };
  const Row rows[] = {
      {"user and password", kUser, kPassword, kPlain},
      {"empty password", kUser, "", "AHRpbQA="},
      {"both empty", "", "", "AAA="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PlainResponse(row.user, row.password), row.line);
  }
}

TEST(MechanismListedTest, AnywhereInUpperCase) {
  struct Row {
    const char* list;
    const char* mechanism;
    bool listed;
  };
  const Row rows[] = {
      {"+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n", "LOGIN", true},
      {"+OK\r\ncram-md5\r\n.\r\n", "CRAM-MD5", true},
      {"+OK methods: xplainx\r\n.\r\n", "PLAIN", true},
      {"+OK\r\nSCRAM-SHA-1\r\n.\r\n", "CRAM-MD5", false},
      {"+OK\r\nDIGEST-MD5\r\n.\r\n", "LOGIN", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    EXPECT_EQ(MechanismListed(row.list, row.mechanism), row.listed);
  }
}

// What the server answers: command -> the pieces it sends back.
using Answers = std::vector<std::pair<std::string, std::vector<Event>>>;

struct Login {
  std::vector<std::string> commands;  // as the server received them
  std::string error;                  // "" when logged in
  std::string log;
};

// Logs in as kUser with kPassword against a server that answers `answers`.
Login LogIn(const Answers& answers) {
  TableServer server;
  for (const auto& [command, events] : answers) server.On(command, events);
  MemoryLog log;
  FetchSession session;
  session.Log = &log;
  session.Connection = &server;
  Login login;
  try {
    Authenticate(session, kUser, kPassword);
  } catch (const FetchError& e) {
    login.error = e.what();
  }
  login.commands = server.commands();
  login.log = log.text();
  return login;
}

struct LoginRow {
  const char* name;
  Answers answers;
  std::vector<std::string> commands;
  const char* error;  // nullptr: logged in
};

TEST(AuthenticateTest, ChoosesTheMechanismAndFallsBack) {
  const std::string ok = "+OK\r\n";
  const std::string no = "-ERR\r\n";
  const std::vector<LoginRow> rows = {
      {"CRAM-MD5 comes first",
       {{"auth", {Piece("+OK\r\nPLAIN\r\nLOGIN\r\nCRAM-MD5\r\n.\r\n")}},
        {"auth CRAM-MD5", {Piece(kChallenge)}},
        {kCramResponse, {Piece(ok)}}},
       {"auth", "auth CRAM-MD5", kCramResponse}, nullptr},
      {"list in pieces, lower case",
       {{"auth", {Piece("+OK\r\n"), Piece("cram-md5\r\nlogin\r"), Piece("\n.\r\n")}},
        {"auth CRAM-MD5", {Piece(kChallenge)}},
        {kCramResponse, {Piece(ok)}}},
       {"auth", "auth CRAM-MD5", kCramResponse}, nullptr},
      {"refused CRAM-MD5 goes on to LOGIN",
       {{"auth", {Piece("+OK\r\nCRAM-MD5\r\nLOGIN\r\n.\r\n")}},
        {"auth CRAM-MD5", {Piece(no)}},
        {"auth LOGIN", {Piece("+ VXNlcm5hbWU6\r\n")}},
        {kLoginUser, {Piece("+ UGFzc3dvcmQ6\r\n")}},
        {kLoginPassword, {Piece(ok)}}},
       {"auth", "auth CRAM-MD5", "auth LOGIN", kLoginUser, kLoginPassword}, nullptr},
      {"refused LOGIN user name leads to USER/PASS, not PLAIN",
       {{"auth", {Piece("+OK\r\nLOGIN\r\nPLAIN\r\n.\r\n")}},
        {"auth LOGIN", {Piece("+ VXNlcm5hbWU6\r\n")}},
        {kLoginUser, {Piece(no)}},
        {"user tim", {Piece(ok)}},
        {"pass tanstaaftanstaaf", {Piece(ok)}}},
       {"auth", "auth LOGIN", kLoginUser, "user tim", "pass tanstaaftanstaaf"}, nullptr},
      {"PLAIN",
       {{"auth", {Piece("+OK\r\nPLAIN\r\n.\r\n")}}, {"AUTH PLAIN", {Piece("+ \r\n")}}, {kPlain, {Piece(ok)}}},
       {"auth", "AUTH PLAIN", kPlain}, nullptr},
      {"rejected CRAM-MD5 response leads to USER/PASS",
       {{"auth", {Piece("+OK\r\nCRAM-MD5\r\nPLAIN\r\n.\r\n")}},
        {"auth CRAM-MD5", {Piece(kChallenge)}},
        {kCramResponse, {Piece(no)}},
        {"user tim", {Piece(ok)}},
        {"pass tanstaaftanstaaf", {Piece(ok)}}},
       {"auth", "auth CRAM-MD5", kCramResponse, "user tim", "pass tanstaaftanstaaf"}, nullptr},
      {"AUTH unknown to the server",
       {{"auth", {Piece("-ERR unknown command\r\n")}},
        {"user tim", {Piece(ok)}},
        {"pass tanstaaftanstaaf", {Piece(ok)}}},
       {"auth", "user tim", "pass tanstaaftanstaaf"}, nullptr},
      {"none of ours listed",
       {{"auth", {Piece("+OK\r\nSCRAM-SHA-1\r\n.\r\n")}},
        {"user tim", {Piece(ok)}},
        {"pass tanstaaftanstaaf", {Piece(ok)}}},
       {"auth", "user tim", "pass tanstaaftanstaaf"}, nullptr},
      {"USER refused",
       {{"auth", {Piece(no)}}, {"user tim", {Piece(no)}}}, {"auth", "user tim"}, "Unknown user"},
      {"PASS refused",
       {{"auth", {Piece(no)}}, {"user tim", {Piece(ok)}}, {"pass tanstaaftanstaaf", {Piece(no)}}},
       {"auth", "user tim", "pass tanstaaftanstaaf"}, "Invalid password"},
      {"silent server",
       {}, {"auth"}, "Talk timeout"},
  };
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Login login = LogIn(row.answers);
    EXPECT_EQ(login.error, row.error ? row.error : "");
    EXPECT_EQ(login.commands, row.commands);
  }
}

TEST(AuthenticateTest, PasswordNeverReachesTheLog) {
  struct Row {
    const char* name;
    Answers answers;
    std::string echo;  // the log line of the password-bearing command
  };
  const std::vector<Row> rows = {
      {"LOGIN",
       {{"auth", {Piece("+OK\r\nLOGIN\r\n.\r\n")}},
        {"auth LOGIN", {Piece("+ VXNlcm5hbWU6\r\n")}},
        {kLoginUser, {Piece("+ UGFzc3dvcmQ6\r\n")}},
        {kLoginPassword, {Piece("+OK\r\n")}}},
       "< " + std::string(std::strlen(kLoginPassword), '*') + "\r\n"},
      {"PLAIN",
       {{"auth", {Piece("+OK\r\nPLAIN\r\n.\r\n")}}, {"AUTH PLAIN", {Piece("+ \r\n")}}, {kPlain, {Piece("+OK\r\n")}}},
       "< " + std::string(std::strlen(kPlain), '*') + "\r\n"},
      {"PASS",
       {{"auth", {Piece("-ERR\r\n")}}, {"user tim", {Piece("+OK\r\n")}}, {"pass tanstaaftanstaaf", {Piece("+OK\r\n")}}},
       "< pass " + std::string(std::strlen(kPassword), '*') + "\r\n"},
      {"CRAM-MD5 response is shown in full",
       {{"auth", {Piece("+OK\r\nCRAM-MD5\r\n.\r\n")}}, {"auth CRAM-MD5", {Piece(kChallenge)}},
        {kCramResponse, {Piece("+OK\r\n")}}},
       "< " + std::string(kCramResponse) + "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Login login = LogIn(row.answers);
    EXPECT_EQ(login.error, "");
    EXPECT_NE(login.log.find(row.echo), std::string::npos) << login.log;
    EXPECT_EQ(login.log.find(kPassword), std::string::npos);
    EXPECT_EQ(login.log.find(kLoginPassword), std::string::npos);
    EXPECT_EQ(login.log.find(kPlain), std::string::npos);
  }
}

TEST(ParseAuthMechanismTest, NamesWithoutRegardToCase) {
  EXPECT_EQ(ParseAuthMechanism(""), AuthMechanism::kAuto);
  EXPECT_EQ(ParseAuthMechanism(" Auto "), AuthMechanism::kAuto);
  EXPECT_EQ(ParseAuthMechanism("CRAM-MD5"), AuthMechanism::kCramMd5);
  EXPECT_EQ(ParseAuthMechanism("login"), AuthMechanism::kLogin);
  EXPECT_EQ(ParseAuthMechanism("Plain"), AuthMechanism::kPlain);
  EXPECT_EQ(ParseAuthMechanism("user"), AuthMechanism::kUser);
  EXPECT_EQ(ParseAuthMechanism("XOAUTH2"), AuthMechanism::kXoauth2);
  EXPECT_EQ(ParseAuthMechanism("oauthbearer"), AuthMechanism::kOauthBearer);
  EXPECT_EQ(ParseAuthMechanism("digest-md5"), std::nullopt);
  EXPECT_EQ(ParseAuthMechanism("oauth"), std::nullopt);
}

TEST(TokenMessagesTest, Xoauth2AndRfc7628) {
  EXPECT_EQ(Xoauth2Message("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "user=someuser@example.com\x01" "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01");
  // RFC 7628, section 4.1, with the user named in the GS2 header.
  EXPECT_EQ(OauthBearerMessage("user@example.com", "server.example.com", 143, "vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg=="),
            "n,a=user@example.com,\x01" "host=server.example.com\x01" "port=143\x01"
            "auth=Bearer vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg==\x01\x01");
  EXPECT_EQ(OauthBearerMessage("a,b=c", "h", 1, "t").substr(0, 15), "n,a=a=2Cb=3Dc,\x01");
}

struct NamedLogin {
  TableServer server;
  MemoryLog log;
  FetchSession session;
  std::string error;

  NamedLogin() {
    session.Log = &log;
    session.Connection = &server;
    session.Secure = true;
  }
  void Run(AuthMechanism mechanism, std::string_view token = "tok") {
    Credentials c;
    c.UserName = kUser;
    c.Password = kPassword;
    c.Token = token;
    c.Host = "pop.example.com";
    c.Port = 995;
    try {
      AuthenticateWith(session, mechanism, c);
    } catch (const FetchError& e) {
      error = e.what();
    }
  }
};

const std::string kXoauth2Line = codec::EncodeBase64(Xoauth2Message(kUser, "tok"));
const std::string kBearerLine = codec::EncodeBase64(OauthBearerMessage(kUser, "pop.example.com", 995, "tok"));

TEST(AuthenticateWithTest, ANamedMechanismNeverFallsBack) {
  struct Row {
    const char* name;
    AuthMechanism mechanism;
    std::map<std::string, std::vector<Event>> answers;
    std::vector<std::string> commands;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"cram-md5", AuthMechanism::kCramMd5,
       {{"auth CRAM-MD5", {Piece(kChallenge)}}, {kCramResponse, {Piece("+OK\r\n")}}},
       {"auth CRAM-MD5", kCramResponse}, ""},
      {"cram-md5 refused: no USER", AuthMechanism::kCramMd5, {{"auth CRAM-MD5", {Piece("-ERR no\r\n")}}},
       {"auth CRAM-MD5"}, "AUTH CRAM-MD5 refused"},
      {"cram-md5 wrong", AuthMechanism::kCramMd5,
       {{"auth CRAM-MD5", {Piece(kChallenge)}}, {kCramResponse, {Piece("-ERR\r\n")}}},
       {"auth CRAM-MD5", kCramResponse}, "Invalid password"},
      {"login", AuthMechanism::kLogin,
       {{"auth LOGIN", {Piece("+ VXNlcm5hbWU6\r\n")}}, {kLoginUser, {Piece("+ UGFzc3dvcmQ6\r\n")}},
        {kLoginPassword, {Piece("+OK\r\n")}}},
       {"auth LOGIN", kLoginUser, kLoginPassword}, ""},
      {"login user refused: no PLAIN, no USER", AuthMechanism::kLogin,
       {{"auth LOGIN", {Piece("+ VXNlcm5hbWU6\r\n")}}, {kLoginUser, {Piece("-ERR\r\n")}}},
       {"auth LOGIN", kLoginUser}, "Unknown user"},
      {"plain", AuthMechanism::kPlain, {{"auth PLAIN", {Piece("+ \r\n")}}, {kPlain, {Piece("+OK\r\n")}}},
       {"auth PLAIN", kPlain}, ""},
      {"user", AuthMechanism::kUser,
       {{"user tim", {Piece("+OK\r\n")}}, {std::string("pass ") + kPassword, {Piece("+OK\r\n")}}},
       {"user tim", std::string("pass ") + kPassword}, ""},
      {"user: no AUTH at all", AuthMechanism::kUser, {{"user tim", {Piece("-ERR\r\n")}}}, {"user tim"},
       "Unknown user"},
      {"xoauth2", AuthMechanism::kXoauth2,
       {{"auth XOAUTH2", {Piece("+ \r\n")}}, {kXoauth2Line, {Piece("+OK Logged in.\r\n")}}},
       {"auth XOAUTH2", kXoauth2Line}, ""},
      {"xoauth2 token refused: empty line, the server's error", AuthMechanism::kXoauth2,
       {{"auth XOAUTH2", {Piece("+ \r\n")}},
        {kXoauth2Line, {Piece("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n")}},
        {"", {Piece("-ERR [AUTH] Authentication failed.\r\n")}}},
       {"auth XOAUTH2", kXoauth2Line, ""}, "-ERR [AUTH] Authentication failed."},
      {"oauthbearer", AuthMechanism::kOauthBearer,
       {{"auth OAUTHBEARER", {Piece("+ \r\n")}}, {kBearerLine, {Piece("+OK\r\n")}}},
       {"auth OAUTHBEARER", kBearerLine}, ""},
      {"oauthbearer refused: ^A, the server's error", AuthMechanism::kOauthBearer,
       {{"auth OAUTHBEARER", {Piece("+ \r\n")}},
        {kBearerLine, {Piece("+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=\r\n")}},
        {"AQ==", {Piece("-ERR [AUTH] Authentication failed.\r\n")}}},
       {"auth OAUTHBEARER", kBearerLine, "AQ=="}, "-ERR [AUTH] Authentication failed."},
      {"oauthbearer not offered", AuthMechanism::kOauthBearer, {{"auth OAUTHBEARER", {Piece("-ERR\r\n")}}},
       {"auth OAUTHBEARER"}, "AUTH OAUTHBEARER refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NamedLogin login;
    for (const auto& [command, events] : row.answers) login.server.On(command, events);
    login.Run(row.mechanism);
    EXPECT_EQ(login.error, row.error);
    EXPECT_EQ(login.server.commands(), row.commands);
  }
}

TEST(AuthenticateWithTest, TokenMechanismsOnlyOverTlsAndTheTokenNeverLogged) {
  for (AuthMechanism mechanism : {AuthMechanism::kXoauth2, AuthMechanism::kOauthBearer}) {
    NamedLogin plain;
    plain.session.Secure = false;
    plain.Run(mechanism);
    EXPECT_NE(plain.error.find("only over TLS"), std::string::npos);
    EXPECT_TRUE(plain.server.commands().empty());

    NamedLogin secure;
    secure.server.OnOther([](const std::string&) { return std::vector<Event>{Piece("+ \r\n")}; });
    secure.Run(mechanism, "secret-token-value");
    EXPECT_EQ(secure.log.text().find("secret-token-value"), std::string::npos);
    const std::string line = secure.server.commands().at(1);
    EXPECT_NE(secure.log.text().find("< " + std::string(line.size(), '*') + "\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace pm::mailpull
