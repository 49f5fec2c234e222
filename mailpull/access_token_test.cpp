#include "mailpull/access_token.h"

#include <gtest/gtest.h>

#include "mailpull/fetch_error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

std::string ErrorOf(const FetchSettings& settings) {
  try {
    ReadAccessToken(settings, std::chrono::seconds(5));
  } catch (const FetchError& e) {
    return e.what();
  }
  return "";
}

TEST(ReadAccessTokenTest, FirstLineOfTheTokenFile) {
  platform::testing::TempDir temp;
  FetchSettings settings;
  settings.TokenFile = temp.dir() + "token";
  platform::WriteWholeFile(settings.TokenFile, "eyJhbGciOi.x-y_z \r\nsecond\n");
  EXPECT_EQ(ReadAccessToken(settings, std::chrono::seconds(5)), "eyJhbGciOi.x-y_z");
}

TEST(ReadAccessTokenTest, ClearErrorsThatNeverShowTheToken) {
  platform::testing::TempDir temp;
  struct Row {
    const char* name;
    const char* file;  // nullptr: no file
    bool command;
    const char* error_part;
  };
  const Row rows[] = {
      {"no source", nullptr, false, "set [POP3] TokenCommand or TokenFile"},
      {"missing file", nullptr, true, "TokenCommand: cannot start"},
      {"empty file", "", false, "empty"},
      {"control byte", "abc\x01" "def\n", false, "control character"},
      {"too long", nullptr, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FetchSettings settings;
    if (row.command) settings.TokenCommand = "\"" + temp.dir() + "no such helper\" --user fax";
    if (row.file) {
      settings.TokenFile = temp.dir() + "t";
      platform::WriteWholeFile(settings.TokenFile, row.file);
    }
    if (std::string(row.name) == "too long") {
      settings.TokenFile = temp.dir() + "long";
      platform::WriteWholeFile(settings.TokenFile, std::string(kMaxTokenBytes + 1, 'a'));
      EXPECT_NE(ErrorOf(settings).find("longer than"), std::string::npos);
      continue;
    }
    const std::string error = ErrorOf(settings);
    EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
    EXPECT_EQ(error.find("def"), std::string::npos);
  }
}

}  // namespace
}  // namespace pm::mailpull
