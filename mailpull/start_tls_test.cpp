#include "mailpull/start_tls.h"

#include <gtest/gtest.h>

#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"

namespace pm::mailpull {
namespace {

using testing::Close;
using testing::MemoryLog;
using testing::Piece;
using testing::ScriptedConnection;

std::string ErrorOf(ScriptedConnection& connection, MemoryLog& log) {
  try {
    RequestStls(connection, log);
  } catch (const FetchError& e) {
    return e.what();
  }
  return "";
}

TEST(RequestStls, AcceptedReplyIsLoggedAndWhatFollowsItIsDropped) {
  struct Row {
    const char* name;
    std::vector<testing::Event> events;
    std::string log;
  };
  const Row rows[] = {
      {"one piece", {Piece("+OK Begin TLS negotiation\r\n")},
       "< stls\r\n+OK Begin TLS negotiation\r\n"},
      {"split reply", {Piece("+OK Begin"), Piece(" TLS\r"), Piece("\n")}, "< stls\r\n+OK Begin TLS\r\n"},
      {"commands injected in the clear",
       {Piece("+OK\r\n+OK injected\r\n-ERR more\r\n")},
       "< stls\r\n+OK\r\nWarning: 25 bytes sent in the clear after the STLS reply were discarded\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConnection connection(row.events);
    MemoryLog log;
    EXPECT_EQ(ErrorOf(connection, log), "");
    EXPECT_EQ(connection.sent(), "stls\r\n");
    EXPECT_EQ(log.text(), row.log);
    EXPECT_EQ(connection.Unread(), 0u);
  }
}

TEST(RequestStls, NeverGoesOnInTheClear) {
  struct Row {
    const char* name;
    std::vector<testing::Event> events;
    std::string error;
  };
  const Row rows[] = {
      {"refused", {Piece("-ERR Unknown command\r\n")}, "The server does not offer STLS"},
      {"refused, more lines behind", {Piece("-ERR no\r\n+OK\r\n")}, "The server does not offer STLS"},
      {"silence", {}, "Talk timeout"},
      {"closed", {Piece("+OK"), Close()}, "Connection closed"},
      {"endless line", {Piece("+OK " + std::string(600, 'x'))}, "STLS reply too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConnection connection(row.events);
    MemoryLog log;
    EXPECT_EQ(ErrorOf(connection, log), row.error);
  }
}

TEST(ClientTlsContext, WarnsWhenVerificationIsOffAndReportsABadCaFile) {
  MemoryLog log;
  FetchSettings settings;
  settings.VerifyCertificate = false;
  EXPECT_NE(ClientTlsContext(settings, log), nullptr);
  EXPECT_EQ(log.text(), "Warning: VerifyCertificate=0, the server's certificate is not checked\r\n");

  MemoryLog quiet;
  settings.VerifyCertificate = true;
  settings.CAFile = "no such folder/ca.pem";
  try {
    ClientTlsContext(settings, quiet);
    ADD_FAILURE() << "made";
  } catch (const FetchError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CA file no such folder/ca.pem: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(quiet.text(), "");
}

TEST(TlsMinVersion, LogLineAndVersionOfEachValue) {
  const std::string bad = "Error: TlsMinVersion = \"1.1\" is not 1.2 or 1.3; TLS 1.2 is used";
  struct Row {
    const char* name;
    std::string value;
    Pop3Security security;
    std::string line;
    platform::TlsVersion version;
  };
  const Row rows[] = {
      {"not set", "", Pop3Security::Tls, "", platform::TlsVersion::k1_2},
      {"1.2", "1.2", Pop3Security::Stls, "# TlsMinVersion: 1.2", platform::TlsVersion::k1_2},
      {"1.3", "1.3", Pop3Security::Tls, "# TlsMinVersion: 1.3", platform::TlsVersion::k1_3},
      {"1.3 without TLS", "1.3", Pop3Security::None, "", platform::TlsVersion::k1_3},
      {"a version never spoken", "1.1", Pop3Security::Tls, bad, platform::TlsVersion::k1_2},
      {"a bad value without TLS", "1.1", Pop3Security::None, bad, platform::TlsVersion::k1_2},
      {"the protocol's name", "TLSv1.3", Pop3Security::Tls,
       "Error: TlsMinVersion = \"TLSv1.3\" is not 1.2 or 1.3; TLS 1.2 is used", platform::TlsVersion::k1_2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FetchSettings settings;
    settings.TlsMinVersion = row.value;
    settings.Security = row.security;
    EXPECT_EQ(TlsMinVersionLogLine(settings), row.line);
    EXPECT_EQ(MinimumTlsVersion(settings), row.version);
  }
}

}  // namespace
}  // namespace pm::mailpull
