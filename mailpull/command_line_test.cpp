#include "mailpull/command_line.h"

#include <gtest/gtest.h>

#include "pm_version.h"

namespace pm::mailpull {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, ReadsTheActionAndTheSection) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    Action action;
    const char* section;
  };
  const Row rows[] = {
      {"none", {}, Action::kRun, "POP3"},
      {"another section", {"POP3.office2"}, Action::kRun, "POP3.office2"},
      {"help", {"--help"}, Action::kHelp, "POP3"},
      {"short help", {"-h"}, Action::kHelp, "POP3"},
      {"version", {"--version"}, Action::kVersion, "POP3"},
      {"unknown option", {"--fetch"}, Action::kUsageError, "POP3"},
      {"two sections", {"POP3", "POP3.b"}, Action::kUsageError, "POP3"},
      {"help and more", {"--help", "x"}, Action::kUsageError, "POP3"},
      {"path in the name", {"../POP3"}, Action::kUsageError, "POP3"},
      {"separator", {"a\\b"}, Action::kUsageError, "POP3"},
      {"dots only", {".."}, Action::kUsageError, "POP3"},
      {"blank", {"POP3 b"}, Action::kUsageError, "POP3"},
      {"empty", {""}, Action::kUsageError, "POP3"},
      {"too long", {std::string(65, 'a')}, Action::kUsageError, "POP3"},
      {"authorize", {"--authorize", "POP3.office2"}, Action::kAuthorize, "POP3.office2"},
      {"authorize without a section", {"--authorize"}, Action::kUsageError, "POP3"},
      {"authorize a path", {"--authorize", "../x"}, Action::kUsageError, "POP3"},
      {"authorize two", {"--authorize", "POP3", "POP3.b"}, Action::kUsageError, "POP3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandLine line = ParseCommandLine(row.arguments);
    EXPECT_EQ(line.action, row.action);
    EXPECT_EQ(line.section, row.section);
    EXPECT_EQ(line.error.empty(), row.action != Action::kUsageError);
  }
}

TEST(CommandLineTest, VersionNamesTheProgramAndTheBuildVersion) {
  EXPECT_EQ(VersionText(), std::string("mailpull ") + PM_VERSION + "\n");
  EXPECT_NE(std::string(PM_VERSION), "");
}

}  // namespace
}  // namespace pm::mailpull
