#include "smtpserver/terminal_report.h"

#include <gtest/gtest.h>

namespace pm::smtpserver {
namespace {

TEST(TerminalReportTest, FailuresAndTheRunningServerAreShown) {
  struct Row {
    const char* text;
    bool shown;
  } rows[] = {
      {"Server Run... Ok", true},
      {"Server Run", true},
      {"Server Run... Failed", true},
      {"Error: bind: Address already in use", true},
      {"ErrorCode = 98", true},
      {"Load pmusers.dll... Failed", true},
      {"Create LogSocket... Failed", true},
      {"ErrorMessage: Permission denied", true},
      {"Server Error: Can not open/create PMServerMapFile", true},
      {"Fatal error. Program halt.", true},
      {"Start: bind: Address already in use", true},
      {"Stop: closed", true},
      {"OnTimer.Command: broken", true},
      {"OnClientConnect generate exception: no memory", true},
      {"---------------------- Session started ---------------------", false},
      {"Read IniFile... Ok", false},
      {"  Server Port = 25", false},
      {"Server Stop", false},
      {"Server still a live", false},
      {"Client connect: 127.0.0.1", false},
  };
  for (const Row& row : rows) EXPECT_EQ(ShownOnTerminal(row.text), row.shown) << row.text;
  EXPECT_FALSE(ReportsFailure("Server Run... Ok"));
  EXPECT_FALSE(ReportsFailure("Server Run"));
  EXPECT_TRUE(ReportsFailure("Server Run... Failed"));
}

}  // namespace
}  // namespace pm::smtpserver
