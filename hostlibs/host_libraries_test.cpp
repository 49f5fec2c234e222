#include "hostlibs/host_libraries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace pm::hostlibs {
namespace {

// The kit's libraries are exercised through this module in the kit's own
// tests; here only what needs no library at all.

std::string MissingFolder() {
  return (std::filesystem::temp_directory_path() / "pm-hostlibs-no-such-folder").string() + platform::kPathSeparator;
}

TEST(HostLibrariesTest, MissingLibraryReportsTheSystemCodeAndNoEntryPoints) {
  const std::string dir = MissingFolder();
  EngineLibrary engine = LoadEngineLibrary(dir);
  CommonLibrary common = LoadCommonLibrary(dir);
  UserDirectoryLibrary users = LoadUserDirectoryLibrary(dir);

  struct Row {
    const char* name;
    const HostLibrary& library;
    const char* file_name;
  } rows[] = {
      {"engine", engine, "pmf32.dll"},
      {"common", common, "pmcommon.dll"},
      {"user directory", users, "pmusers.dll"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.library.loaded());
    EXPECT_NE(row.library.error_code, 0u);
    EXPECT_FALSE(row.library.error_text.empty());
    EXPECT_EQ(row.library.file_name, row.file_name);
  }
  EXPECT_EQ(engine.TestProcessExec, nullptr);
  EXPECT_EQ(engine.GetVerEx, nullptr);
  EXPECT_EQ(engine.EnumRasEntries, nullptr);
  EXPECT_EQ(common.SendErrorEmailToSender, nullptr);
  EXPECT_EQ(users.GetEmailIDByName, nullptr);
}

TEST(HostLibrariesTest, MissingResourceLibraryGivesNoMarker) {
  EXPECT_EQ(ReadProductMarker(MissingFolder()), "");
}

}  // namespace
}  // namespace pm::hostlibs
