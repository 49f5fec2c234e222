#include "hostkit/users_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hostkit/testing/kit_fixture.h"

namespace pm::hostkit {
namespace {

const char kUsersFile[] =
    "# users of the fax application\n"
    "\n"
    "  Anna@Example.COM  \r\n"
    "#bob@example.com\n"
    "\t\n"
    "carl@example.com\n"
    "anna@example.com\n";

TEST(UserListTest, ParsesAddressLinesOnly) {
  EXPECT_EQ(ParseUserList(kUsersFile),
            (std::vector<std::string>{"anna@example.com", "carl@example.com", "anna@example.com"}));
  EXPECT_TRUE(ParseUserList("").empty());
  EXPECT_TRUE(ParseUserList("# only a comment").empty());
}

TEST(UserListTest, FindsUsersByIndexIgnoringCaseAndBlanks) {
  const std::vector<std::string> users = ParseUserList(kUsersFile);
  struct Row {
    const char* address;
    int32_t expected;
  } rows[] = {
      {"anna@example.com", 0},
      {"ANNA@EXAMPLE.COM", 0},  // the first of two equal lines
      {"  carl@example.com ", 1},
      {"bob@example.com", -1},  // commented out
      {"#bob@example.com", -1},
      {"carl@example", -1},
      {"", -1},
      {"   ", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(FindUser(users, row.address), row.expected);
  }
}

TEST(UserDirectoryTest, ReadsTheFileAgainWhenItChanges) {
  testing::TempKit kit({});
  UserDirectory directory(kit.Path("users.txt"));
  EXPECT_EQ(directory.Find("anna@example.com"), -1);  // no file yet: no users

  kit.Write("users.txt", "anna@example.com\n");
  EXPECT_EQ(directory.Find("anna@example.com"), 0);

  // The same size, a new time stamp: the edit is seen at once.
  kit.Write("users.txt", "carl@example.com\n");
  std::filesystem::last_write_time(kit.Path("users.txt"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(directory.Find("anna@example.com"), -1);
  EXPECT_EQ(directory.Find("carl@example.com"), 0);

  // Another size.
  kit.Write("users.txt", "carl@example.com\nanna@example.com\n");
  EXPECT_EQ(directory.Find("anna@example.com"), 1);

  std::filesystem::remove(kit.Path("users.txt"));
  EXPECT_EQ(directory.Find("anna@example.com"), -1);
}

}  // namespace
}  // namespace pm::hostkit
