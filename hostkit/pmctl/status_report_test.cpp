#include "hostkit/pmctl/status_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::pmctl {
namespace {

using smtpserver::ControlBlock;
using smtpserver::StatusBlock;
using smtpserver::StatusCounter;

struct Blocks {
  std::vector<int32_t> control = std::vector<int32_t>(smtpserver::kControlBlockSize / 4, 0);
  std::vector<int32_t> status_words = std::vector<int32_t>(smtpserver::kStatusBlockSize / 4, 0);
  ControlBlock block{control.data()};
  StatusBlock status{status_words.data()};
};

TEST(StatusReportTest, ListeningServerShowsItsCounters) {
  Blocks b;
  b.block.SetServerActive(1);
  b.status.MarkLayout();
  b.status.SetListening(true);
  b.status.SetListenPort(2525);
  b.status.SetStartTime(1799006267);  // 2027-01-03 19:57:47 UTC
  b.status.Count(StatusCounter::MessagesStored);
  b.status.Count(StatusCounter::MessagesStored);
  b.status.Count(StatusCounter::AuthFailures);
  EXPECT_EQ(FormatStatus(b.block, &b.status),
            "Command = 0\nServerActive = 1\nListening = 1\nPort = 2525\nStarted = 2027-01-03 19:57:47 UTC\n"
            "MessagesStored = 2\nRefusedSender = 0\nRefusedRecipient = 0\nRefusedContent = 0\n"
            "TemporaryFailures = 0\nConnectionsLimited = 0\nAuthFailures = 1\n");
  EXPECT_FALSE(NotListening(b.block, &b.status));
}

// The status block's word wins over ServerActive once the server keeps
// it; before that, and without a status block, ServerActive decides.
TEST(StatusReportTest, NotListeningFromEitherWord) {
  struct Row {
    const char* name;
    bool status_block;
    bool layout;
    int32_t server_active;
    bool listening;
    bool not_listening;
  } rows[] = {
      {"listening", true, true, 1, true, false},
      {"port taken at start", true, true, 0, false, true},
      {"retrying after a reconfigure", true, true, 1, false, true},
      {"an earlier server, active", true, false, 1, false, false},
      {"an earlier server, stopped", true, false, 0, false, true},
      {"no status block", false, false, 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Blocks b;
    b.block.SetServerActive(row.server_active);
    if (row.layout) b.status.MarkLayout();
    b.status.SetListening(row.listening);
    b.status.SetListenPort(25);
    const StatusBlock* status = row.status_block ? &b.status : nullptr;
    EXPECT_EQ(NotListening(b.block, status), row.not_listening);
    EXPECT_EQ(FormatStatus(b.block, status).find("Listening = ") != std::string::npos, row.layout);
  }
  Blocks b;
  b.status.MarkLayout();
  b.status.SetListenPort(25);
  EXPECT_EQ(NotListeningText(&b.status), "pmctl: the server runs but does not listen on port 25; its log says why\n");
}

// SubmissionPort and TlsPort count as Port does: each set port shows its
// own state, and any that does not listen makes the server not listening.
TEST(StatusReportTest, EveryPortSetShowsItsOwnState) {
  struct Row {
    const char* name;
    bool main, submission, tls;  // whether each listens
    const char* ports;           // the lines after Listening
    const char* text;            // NotListeningText; null: it listens
  } rows[] = {
      {"all listen", true, true, true, "Listening = 1\nPort = 25\nSubmissionPort = 587\nTlsPort = 465\n", nullptr},
      {"submission taken", true, false, true,
       "Listening = 1\nPort = 25\nSubmissionPort = 587 (not listening)\nTlsPort = 465\n",
       "pmctl: the server runs but does not listen on SubmissionPort 587; its log says why\n"},
      {"main and TLS taken", false, true, false,
       "Listening = 0\nPort = 25\nSubmissionPort = 587\nTlsPort = 465 (not listening)\n",
       "pmctl: the server runs but does not listen on port 25 and on TlsPort 465; its log says why\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Blocks b;
    b.block.SetServerActive(1);
    b.status.MarkLayout();
    b.status.SetListening(row.main);
    b.status.SetListenPort(25);
    b.status.SetPortState(0, 25, row.main);
    b.status.SetPortState(1, 587, row.submission);
    b.status.SetPortState(2, 465, row.tls);
    const std::string printed = FormatStatus(b.block, &b.status);
    EXPECT_NE(printed.find(std::string("ServerActive = 1\n") + row.ports + "Started = "), std::string::npos)
        << printed;
    EXPECT_EQ(NotListening(b.block, &b.status), row.text != nullptr);
    if (row.text) {
      EXPECT_EQ(NotListeningText(&b.status), row.text);
    }
  }
  // A port that is not set is not shown and does not count.
  Blocks b;
  b.block.SetServerActive(1);
  b.status.MarkLayout();
  b.status.SetListening(true);
  b.status.SetPortState(0, 25, true);
  EXPECT_FALSE(NotListening(b.block, &b.status));
  EXPECT_EQ(FormatStatus(b.block, &b.status).find("SubmissionPort"), std::string::npos);
}

}  // namespace
}  // namespace pm::pmctl
