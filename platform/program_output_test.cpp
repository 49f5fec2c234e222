#include "platform/program_output.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exe_path.h"
#include "platform/process_list.h"
#include "platform/temp_dir_for_tests.h"
#include "platform/testing/lingering_helper_for_tests.h"

namespace pm::platform {
namespace {

// Run as the helper of these tests, this program prints what
// PM_PRINT_LINE_TEST holds after its leading "=" ("!" + status first makes it
// end with that status, "sleep" makes it hang) and ends before GoogleTest
// starts. The "=" keeps the value from ever being empty: Windows drops an
// empty variable, and the helper would run these tests again.
const bool kHelperRun = [] {
  const char* what = std::getenv("PM_PRINT_LINE_TEST");
  if (!what || what[0] != '=') return false;
  std::string text(what + 1);
  int status = 0;
  if (!text.empty() && text.front() == '!') {
    status = text[1] - '0';
    text.erase(0, 2);
  }
  if (text == "sleep") std::this_thread::sleep_for(std::chrono::seconds(30));
  if (text == "long") text = std::string(5000, 'x');
  // Whether the standard error it was given takes a write.
  if (text == "stderr")
    text = std::fputs("print-line helper: a line on standard error\n", stderr) >= 0 && std::fflush(stderr) == 0
               ? "stderr works"
               : "stderr broken";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  std::exit(status);
}();

void SetHelperText(const char* text) {
#ifdef _WIN32
  _putenv_s("PM_PRINT_LINE_TEST", text);
#else
  setenv("PM_PRINT_LINE_TEST", text, 1);
#endif
}

struct HelperScope {
  explicit HelperScope(const char* text) { SetHelperText(("=" + std::string(text)).c_str()); }
  ~HelperScope() {
#ifdef _WIN32
    _putenv_s("PM_PRINT_LINE_TEST", "");
#else
    unsetenv("PM_PRINT_LINE_TEST");
#endif
  }
};

TEST(RunForFirstLineTest, TakesTheFirstLineAndJudgesTheEnd) {
  struct Row {
    const char* name;
    const char* helper;
    bool ok;
    const char* line;
  };
  const Row rows[] = {
      {"token and line end", "tok.en-1\n", true, "tok.en-1"},
      {"CR LF", "token\r\nsecond line\r\n", true, "token"},
      {"no line end at all", "token", true, "token"},
      {"nothing printed", "", false, ""},
      {"failing status", "!3token\n", false, ""},
      {"line over the bound", "long", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HelperScope helper(row.helper);
    const ProgramLine got = RunForFirstLine(ExecutablePath(), {}, std::chrono::seconds(20), 4096);
    EXPECT_EQ(got.ok, row.ok) << got.error;
    EXPECT_EQ(got.line, row.line);
    EXPECT_EQ(got.error.empty(), row.ok);
  }
}

TEST(RunForFirstLineTest, TheProgramWritesToOurStandardError) {
  // A helper's complaints belong in the log of whoever started us.
  ASSERT_GE(std::fputs("RunForFirstLine test: the helper's standard error follows\n", stderr), 0);
  ASSERT_EQ(std::fflush(stderr), 0);
  HelperScope helper("stderr");
  const ProgramLine got = RunForFirstLine(ExecutablePath(), {}, std::chrono::seconds(20), 100);
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.line, "stderr works");
}

TEST(RunForFirstLineTest, AProgramThatHangsIsEndedAtTheTimeOut) {
  HelperScope helper("sleep");
  const auto started = std::chrono::steady_clock::now();
  const ProgramLine got = RunForFirstLine(ExecutablePath(), {}, std::chrono::milliseconds(700), 100);
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("did not answer"), std::string::npos) << got.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(RunForFirstLineTest, WhatTheProgramStartedEndsWithIt) {
  // The copy of the helper keeps the helper's output open and outlives it
  // unless it is ended too: at the time-out, and when the helper has ended
  // with or without its line end.
  struct Row {
    const char* name;
    std::vector<std::string> text;  // none: the helper hangs
    std::chrono::milliseconds timeout;
    bool ok;
    const char* line;
  };
  const Row rows[] = {
      {"hangs", {}, std::chrono::milliseconds(4000), false, ""},
      {"ends after its line", {"token\n"}, std::chrono::seconds(30), true, "token"},
      {"ends without a line end", {"token"}, std::chrono::seconds(30), true, "token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    std::vector<std::string> arguments{dir / "copy.pid"};
    arguments.insert(arguments.end(), row.text.begin(), row.text.end());
    const auto started = std::chrono::steady_clock::now();
    const ProgramLine got = RunForFirstLine(testing::LingeringHelperPath(), arguments, row.timeout, 100);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.ok, row.ok) << got.error;
    EXPECT_EQ(got.line, row.line);
    if (!row.ok) {
      EXPECT_NE(got.error.find("did not answer"), std::string::npos) << got.error;
    }
    // Not the copy's end, long after, nor the time-out.
    EXPECT_LT(took, row.ok ? std::chrono::milliseconds(15000) : row.timeout + std::chrono::seconds(5));

    const std::string pid_text = testing::ReadTestFile(dir / "copy.pid");
    ASSERT_FALSE(pid_text.empty()) << "the copy did not start within the time-out";
    const std::unique_ptr<ProcessHold> copy = ProcessHold::Take(static_cast<uint32_t>(std::stoul(pid_text)));
    EXPECT_TRUE(copy == nullptr || testing::EndsSoon(*copy)) << "the copy, process " << pid_text << ", lives on";
  }
}

TEST(RunForFirstLineTest, AMissingProgramIsAnError) {
  const ProgramLine got = RunForFirstLine(ExecutablePath() + "-missing", {}, std::chrono::seconds(5), 100);
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("cannot start"), std::string::npos) << got.error;
}

TEST(SplitCommandWordsTest, BlanksSeparateAndQuotesGroup) {
  EXPECT_EQ(SplitCommandWords("/usr/bin/token-helper --user fax"),
            (std::vector<std::string>{"/usr/bin/token-helper", "--user", "fax"}));
  EXPECT_EQ(SplitCommandWords("\"C:\\Program Files\\t.exe\"  a\t\"b c\" \"\""),
            (std::vector<std::string>{"C:\\Program Files\\t.exe", "a", "b c", ""}));
  EXPECT_TRUE(SplitCommandWords("   ").empty());
}

}  // namespace
}  // namespace pm::platform
