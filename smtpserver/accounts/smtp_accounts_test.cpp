#include "smtpserver/accounts/smtp_accounts.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"
#include "smtpserver/accounts/password_hash.h"

namespace pm::smtp {
namespace {

const std::string& Stored() {
  static const std::string stored = *HashPassword("right");
  return stored;
}

TEST(SmtpAccountsTest, ParseKeepsGoodLinesAndReportsTheOthers) {
  const std::string content = "# logins\r\n\r\nAlice@Example.com:" + Stored() +
                              "\r\nno colon here\r\n:" + Stored() + "\r\nbob@example.com:plain\r\n"
                              "tab\t@example.com:" + Stored() + "\r\n";
  const AccountList list = ParseAccounts(content);
  ASSERT_EQ(list.stored_by_login.size(), 1u);
  EXPECT_EQ(list.stored_by_login.begin()->first, "alice@example.com");
  EXPECT_EQ(list.problems,
            (std::vector<std::string>{"line 4: no colon between address and password", "line 5: the address is empty",
                                      "line 6: the password is not a stored form made by pmpasswd",
                                      "line 7: the address holds a blank or a control character"}));
}

TEST(SmtpAccountsTest, WithAccountReplacesOrAppendsOneLine) {
  EXPECT_EQ(WithAccount("", "a@x", "H1"), "a@x:H1\n");
  EXPECT_EQ(WithAccount("# c\na@x:H1\nb@x:H2\n", "A@X", "H3"), "# c\nA@X:H3\nb@x:H2\n");
  EXPECT_EQ(WithAccount("b@x:H2\r\n", "a@x", "H1"), "b@x:H2\r\na@x:H1\r\n");
  EXPECT_EQ(WithAccount("a@x:H1\na@x:H0\n", "a@x", "H2"), "a@x:H2\n");
  EXPECT_EQ(LoginProblem("a:b@x"), "the address holds a colon");
  EXPECT_EQ(LoginProblem("fax@example.com"), "");
}

TEST(SmtpAccountsTest, RelayLogins) {
  const std::string content = "relay@example.com:" + Stored() + ":relay\nuser@example.com:" + Stored() +
                              "\nodd@example.com:" + Stored() + ":admin\nlater@example.com:" + Stored() +
                              ":relay\nLATER@example.com:" + Stored() + "\n";
  const AccountList list = ParseAccounts(content);
  EXPECT_EQ(list.stored_by_login.size(), 3u);
  EXPECT_EQ(list.relays, (std::set<std::string>{"relay@example.com"})) << "the last line of a login decides";
  EXPECT_EQ(list.problems, (std::vector<std::string>{"line 3: unknown mark \"admin\" after the password"}));
  EXPECT_EQ(list.stored_by_login.at("relay@example.com"), Stored());

  EXPECT_EQ(WithAccount("a@x:H1\n", "A@x", "H2", true), "A@x:H2:relay\n");
  EXPECT_EQ(WithAccount("a@x:H1:relay\nb@x:H3\n", "a@x", "H2"), "a@x:H2\nb@x:H3\n");

  platform::testing::TempDir dir;
  const std::string path = dir.dir() + std::string(kAccountsFileName);
  platform::WriteWholeFile(path, content);
  SmtpAccounts accounts(path);
  accounts.Refresh([](const std::string&) {});
  EXPECT_TRUE(accounts.IsRelay("Relay@Example.com"));
  EXPECT_FALSE(accounts.IsRelay("user@example.com"));
  EXPECT_FALSE(accounts.IsRelay("stranger@example.com"));
  EXPECT_TRUE(accounts.Verify("relay@example.com", "right"));
}

TEST(SmtpAccountsTest, RefreshFollowsTheFile) {
  platform::testing::TempDir dir;
  const std::string path = dir.dir() + std::string(kAccountsFileName);
  SmtpAccounts accounts(path);
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };

  accounts.Refresh(log);  // no file: no logins, nothing said
  EXPECT_TRUE(accounts.empty());
  EXPECT_TRUE(lines.empty());

  platform::WriteWholeFile(path, "fax@example.com:" + Stored() + "\nbroken\n");
  accounts.Refresh(log);
  EXPECT_EQ(lines, (std::vector<std::string>{"Read smtpusers.txt... 1 logins",
                                             "smtpusers.txt line 2: no colon between address and password, left out"}));
  EXPECT_TRUE(accounts.Verify("FAX@example.com", "right"));
  EXPECT_FALSE(accounts.Verify("fax@example.com", "wrong"));
  EXPECT_FALSE(accounts.Verify("other@example.com", "right"));

  lines.clear();
  accounts.Refresh(log);  // unchanged: not read again
  EXPECT_TRUE(lines.empty());

  platform::WriteWholeFile(path, "other@example.com:" + Stored() + "\n");
  accounts.Refresh(log);
  EXPECT_EQ(lines, std::vector<std::string>{"Read smtpusers.txt... 1 logins"});
  EXPECT_FALSE(accounts.Verify("fax@example.com", "right"));
  EXPECT_TRUE(accounts.Verify("other@example.com", "right"));

  platform::RemoveFile(path);
  accounts.Refresh(log);
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(lines.back(), "smtpusers.txt is gone, no logins");
}

}  // namespace
}  // namespace pm::smtp
