#include "hostkit/pmctl/status_report.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pm::pmctl
