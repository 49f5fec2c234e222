#include "hostkit/pmctl/pmctl_args.h"

#include <gtest/gtest.h>

namespace pm::pmctl {
namespace {

TEST(PmctlArgumentsTest, Commands) {
  struct Row {
    std::vector<std::string> args;
    std::optional<int32_t> command;
    int timeout_ms;
    bool global;
  } rows[] = {
      {{"stop"}, 1, 5000, false},
      {{"run"}, 2, 5000, false},
      {{"quit"}, 3, 5000, false},
      {{"reconfigure"}, 4, 5000, false},
      {{"ping"}, -1, 5000, false},
      {{"7"}, 7, 5000, false},
      {{"-1"}, -1, 5000, false},
      {{"status"}, std::nullopt, 5000, false},
      {{"--timeout", "250", "stop"}, 1, 250, false},
      {{"ping", "--global"}, -1, 5000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    std::string error;
    std::optional<Arguments> parsed = ParseArguments(row.args, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->command, row.command);
    EXPECT_EQ(parsed->timeout_ms, row.timeout_ms);
    EXPECT_EQ(parsed->global, row.global);
  }
}

TEST(PmctlArgumentsTest, Actions) {
  struct Row {
    std::vector<std::string> args;
    Action action;
  } rows[] = {
      {{"stop"}, Action::kCommand},  {{"status"}, Action::kStatus},
      {{"check"}, Action::kCheck},   {{"--help"}, Action::kHelp},
      {{"-h"}, Action::kHelp},       {{"stop", "--help"}, Action::kHelp},
      {{"--version"}, Action::kVersion}, {{"halt", "--version"}, Action::kVersion},
      {{"queue"}, Action::kQueue},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    std::string error;
    std::optional<Arguments> parsed = ParseArguments(row.args, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->action, row.action);
  }
}

// -n belongs to check alone.
TEST(PmctlArgumentsTest, CheckPrintsOnlyChangedSettingsWithN) {
  std::string error;
  std::optional<Arguments> parsed = ParseArguments({"check", "-n"}, error);
  ASSERT_TRUE(parsed.has_value()) << error;
  EXPECT_EQ(parsed->action, Action::kCheck);
  EXPECT_TRUE(parsed->only_changed);
  EXPECT_FALSE(ParseArguments({"check"}, error)->only_changed);
  EXPECT_FALSE(ParseArguments({"status", "-n"}, error).has_value());
  EXPECT_EQ(error, "unexpected argument: -n");
}

TEST(PmctlArgumentsTest, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    const char* error;
  } rows[] = {
      {{}, "no command given"},
      {{"halt"}, "unknown command: halt"},
      {{"1x"}, "unknown command: 1x"},
      {{"stop", "run"}, "unexpected argument: run"},
      {{"stop", "--timeout"}, "--timeout needs a number of milliseconds"},
      {{"stop", "--timeout", "-5"}, "--timeout needs a number of milliseconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    std::string error;
    EXPECT_FALSE(ParseArguments(row.args, error).has_value());
    EXPECT_EQ(error, row.error);
  }
}

}  // namespace
}  // namespace pm::pmctl
