#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/error.h"
#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

struct CommandLineRow {
  const char* name;
  std::string path;
  std::vector<std::string> arguments;
  std::string expected;
};

class WindowsCommandLineTest : public ::testing::TestWithParam<CommandLineRow> {};

TEST_P(WindowsCommandLineTest, QuotesAsTheCRuntimeReadsItBack) {
  const CommandLineRow& row = GetParam();
  EXPECT_EQ(WindowsCommandLine(row.path, row.arguments), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsCommandLineTest,
    ::testing::Values(
        CommandLineRow{"PlainSwitch", "C:\\Pelmora\\pelmora.exe", {"/h"}, "\"C:\\Pelmora\\pelmora.exe\" /h"},
        CommandLineRow{"PathWithBlanks", "C:\\Program Files\\Pelmora\\pelmora.exe", {"/h"},
                       "\"C:\\Program Files\\Pelmora\\pelmora.exe\" /h"},
        CommandLineRow{"NoArguments", "a.exe", {}, "\"a.exe\""},
        CommandLineRow{"EmptyArgument", "a.exe", {""}, "\"a.exe\" \"\""},
        CommandLineRow{"ArgumentWithBlank", "a.exe", {"two words"}, "\"a.exe\" \"two words\""},
        CommandLineRow{"EmbeddedQuote", "a.exe", {"say \"hi\""}, "\"a.exe\" \"say \\\"hi\\\"\""},
        CommandLineRow{"BackslashesBeforeQuote", "a.exe", {"a\\\\\"b"}, "\"a.exe\" \"a\\\\\\\\\\\"b\""},
        CommandLineRow{"TrailingBackslashInQuotes", "a.exe", {"C:\\My Dir\\"}, "\"a.exe\" \"C:\\My Dir\\\\\""},
        CommandLineRow{"BackslashesWithoutQuoteStay", "a.exe", {"C:\\dir\\file"}, "\"a.exe\" C:\\dir\\file"},
        CommandLineRow{"Tab", "a.exe", {"a\tb"}, "\"a.exe\" \"a\tb\""}),
    [](const ::testing::TestParamInfo<CommandLineRow>& info) { return std::string(info.param.name); });

// Polls for `path` while a started program writes it.
bool AppearsWithin(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FileExists(path) && FileSize(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The started program is a copy of this test program in a folder with a
// blank in its name; told to run no test, it writes its report to the file
// its one argument names (in a folder with a blank too), so the report
// shows that the program and its argument arrived whole.
TEST(StartProgramTest, ProgramAndArgumentArriveWhole) {
  testing::TempDir temp;
  const std::filesystem::path folder = temp.path() / "with blank";
  std::filesystem::create_directories(folder);
  const std::filesystem::path self(ExecutablePath());
  const std::filesystem::path copy = folder / self.filename();
  std::filesystem::copy_file(self, copy);
  const std::string report = (folder / "report one.xml").string();

  ASSERT_TRUE(StartProgram(copy.string(), {"--gtest_filter=NoTestHasThisName", "--gtest_output=xml:" + report}))
      << ErrorText(LastErrorCode());

  EXPECT_TRUE(AppearsWithin(report, std::chrono::seconds(60)));
  // Let it end before its folder goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST(StartProgramTest, MissingProgramIsReportedWithTheSystemsCode) {
  testing::TempDir temp;
  EXPECT_FALSE(StartProgram(temp / "no-such-program.exe", {"/h"}));
  EXPECT_NE(LastErrorCode(), 0u);
}

}  // namespace
}  // namespace pm::platform
