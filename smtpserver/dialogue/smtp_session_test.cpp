#include "smtpserver/dialogue/smtp_session.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smtpserver/dialogue/fake_session_host.h"

namespace pm::smtp {
namespace {

using testing::Connection;
using testing::FakeHost;
using testing::FixedDates;
using InForce = platform::TimeZoneRules::InForce;

TEST(StartSessionTest, LogsTheClientAndGreets) {
  FakeHost host;
  FixedDates dates;
  std::unique_ptr<SmtpSession> session = StartSession(host, dates);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(host.sent, "220 mx.test ESMTP Ostrel Tue, 03 Mar 2026 14:05:09 +0300\r\n");
  EXPECT_EQ(host.log, (std::vector<std::string>{"Client connected. IP = 192.0.2.7",
                                                "< 220 mx.test ESMTP Ostrel Tue, 03 Mar 2026 14:05:09 +0300"}));
  EXPECT_EQ(session->State, SessionState::Connected);
  EXPECT_FALSE(session->DispositionDone);
  EXPECT_TRUE(host.content_events.empty());  // a fresh content is a fresh message
}

TEST(StartSessionTest, TheGreetingCarriesTheZoneInForce) {
  struct Row {
    const char* name;
    platform::TimeZoneRules zone;
    const char* greeting;
  };
  const Row rows[] = {
      {"daylight time", {InForce::kDaylight, 300, 0, -60}, "220 mx.test ESMTP Ostrel Tue, 03 Mar 2026 14:05:09 -0400"},
      {"no daylight-saving rules", {InForce::kNoDaylightRules, -120, 0, -60},
       "220 mx.test ESMTP Ostrel Tue, 03 Mar 2026 14:05:09 +0200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    FixedDates dates;
    dates.zone = row.zone;
    StartSession(host, dates);
    EXPECT_EQ(host.TakeReplies(), (std::vector<std::string>{row.greeting}));
  }
}

TEST(StartSessionTest, AnErrorIsLoggedAndTheSessionKept) {
  class FailingDates : public FixedDates {
   public:
    platform::TimeZoneRules TimeZone() const override { throw std::runtime_error("no zone"); }
  };
  FakeHost host;
  FailingDates dates;
  std::unique_ptr<SmtpSession> session = StartSession(host, dates);
  EXPECT_NE(session, nullptr);
  EXPECT_EQ(host.sent, "");
  EXPECT_EQ(host.server_log, (std::vector<std::string>{"OnClientConnect generate exception: no zone"}));
}

TEST(SendCommandTest, SendsOrSaysWhyNot) {
  struct Row {
    const char* name;
    bool connected;
    bool disconnected;
    bool send_fails;
    int32_t result;
    const char* sent;
    const char* logged;
  };
  const Row rows[] = {
      {"sent", true, false, false, 8, "250 OK\r\n", "< 250 OK"},
      {"the socket fails", true, false, true, -1, "", "SendCommand: SendText return SOCKET_ERROR (< 250 OK)"},
      {"not connected", false, false, false, -1, "", "SendCommand: Socket not connected (< 250 OK)"},
      {"disconnect under way", true, true, false, -1, "", "SendCommand: Socket disconnected (< 250 OK)"},
      {"closed and disconnected", false, true, false, -1, "", "SendCommand: Socket not connected (< 250 OK)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    SmtpSession session(host);
    host.connected = row.connected;
    host.send_fails = row.send_fails;
    session.Disconnected = row.disconnected;
    EXPECT_EQ(SendCommand(session, "250 OK"), row.result);
    EXPECT_EQ(host.sent, row.sent);
    EXPECT_EQ(host.log, (std::vector<std::string>{row.logged}));
  }
}

// Only a message whose end of data came is disposed of (by the read event):
// anyone who reaches the port could otherwise have any user mailed.
TEST(EndSessionTest, DisposesOfNothing) {
  struct Row {
    const char* name;
    const char* said;
    std::vector<std::string> events;  // after what was said
    const char* fax_domain = "";
  };
  const Row rows[] = {
      {"no command at all", "", {}},
      {"HELO only", "HELO c\r\n", {}},
      {"MAIL FROM only", "HELO c\r\nMAIL FROM:<a@b>\r\n", {}},
      {"a refused recipient", "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@other>\r\n", {}, "fax.example"},
      {"after the end-of-data line", "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@f>\r\nDATA\r\n.\r\n", {}},
      // Never a task, never an error e-mail: the client had no reply and
      // sends the message again.
      {"in the middle of the data", "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@f>\r\nDATA\r\nhalf\r\n", {"abort"}},
      {"right after DATA", "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@f>\r\nDATA\r\n", {"abort"}},
      {"a new transaction after a message",
       "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@f>\r\nDATA\r\n.\r\nMAIL FROM:<a@b>\r\nRCPT TO:<2@f>\r\n",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.host.all_users_known = true;
    c.host.fax_domain = row.fax_domain;
    c.Say(row.said);
    c.host.content_events.clear();
    EndSession(c.session());
    EXPECT_TRUE(c.session().Disconnected);
    EXPECT_TRUE(c.session().DispositionDone);
    EXPECT_EQ(c.host.content_events, row.events);
  }
}

TEST(EndSessionTest, AMessageCutOffInItsDataIsDroppedAndLogged) {
  Connection c;
  c.host.all_users_known = true;
  c.Say("HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1@f>\r\nDATA\r\nhalf\r\n");
  EndSession(c.session());
  EXPECT_EQ(c.host.log.back(), "Data transfer not finished, message dropped");
}

TEST(EndSessionTest, ADispositionThatWouldFailIsNotReached) {
  Connection c;
  c.host.dispose_throws = true;
  c.Say("HELO c\r\n");
  EndSession(c.session());
  EXPECT_EQ(c.host.server_log, std::vector<std::string>{});
  EXPECT_TRUE(c.session().DispositionDone);
}

TEST(EndSessionTest, NothingIsSentAfterwards) {
  Connection c;
  EndSession(c.session());
  EXPECT_EQ(SendCommand(c.session(), "221 Bye"), -1);
  EXPECT_EQ(c.host.sent, "");
}

TEST(FillPlaceholderTest, FirstPlaceholderOnly) {
  struct Row {
    const char* text;
    const char* filled;
  };
  const Row rows[] = {
      {"User %s refused", "User <v> refused"},
      {"%s", "<v>"},
      {"%s and %s", "<v> and %s"},
      {"no placeholder", "no placeholder"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FillPlaceholder(row.text, "<v>"), row.filled);
  }
  EXPECT_EQ(FillPlaceholder("a %s b", "%s"), "a %s b");
}

}  // namespace
}  // namespace pm::smtp
