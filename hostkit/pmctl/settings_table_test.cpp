// The table of settings against the programs: every key that pmsmtp's and
// mailpull's readers take from pelmora.ini is a row of the table, every row
// of theirs is read, and the shipped documents are what the table prints.
#include "hostkit/pmctl/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "hostkit/pmctl/settings_check.h"
#include "hostkit/pmctl/settings_docs.h"
#include "mailpull/fetch_settings.h"
#include "paths/norlo_paths.h"
#include "paths/system_path_source.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/temp_dir_for_tests.h"
#include "smtpserver/server_settings.h"

namespace pm::pmctl {
namespace {

using Keys = std::set<std::pair<std::string, std::string>>;

std::string Lower(std::string_view text) { return platform::ToLowerAscii(text); }

// Every key read from a file named pelmora.ini while `read` runs.
template <typename Read>
Keys KeysReadBy(Read read) {
  Keys keys;
  const platform::ProfileReadObserver observer = [&](const std::string& path, std::string_view section,
                                                     std::string_view key) {
    if (platform::EqualsIgnoreCase(path.substr(path.size() >= 11 ? path.size() - 11 : 0), "pelmora.ini"))
      keys.emplace(Lower(section), Lower(key));
  };
  platform::ObserveProfileReads(&observer);
  read();
  platform::ObserveProfileReads(nullptr);
  return keys;
}

TEST(SettingsTableTest, EveryKeyTheProgramsReadIsInTheTable) {
  platform::testing::TempDir temp;
  const std::string data = temp.dir();
  platform::testing::WriteTestFile(data + "pelmora.ini", "[SMTPServer]\r\nPort=2525\r\n[Other]\r\nAddress=x\r\n");
  const platform::ProfileFile file(data + "pelmora.ini");
  const Keys pmsmtp = KeysReadBy([&] {
    smtpserver::ServerSettings settings;
    smtpserver::ReadStartSettings(file, settings);
    smtpserver::ReadTlsSettings(file, settings);
    settings.SendPath = smtpserver::GetSendPath(data);
    settings.RecPath = smtpserver::GetRecPath(data);
    smtpserver::RereadSettings(file, data, settings, [](const std::string&) {}, [] {});
    // The application folder's pelmora.ini, read while the paths are found
    // (by both programs).
    paths::ResolveInstallation(paths::SystemPathSource());
  });
  const Keys mailpull = KeysReadBy([&] {
    mailpull::ReadFetchSettings(file);
    mailpull::MailboxSectionExists(file, "Other");
    mailpull::ReadFetchSettings(file, "Other");
    paths::ResolveInstallation(paths::SystemPathSource());
  });
  ASSERT_FALSE(pmsmtp.empty());
  ASSERT_FALSE(mailpull.empty());
  struct Program {
    const char* name;
    unsigned bit;
    const Keys& keys;
  } programs[] = {{"pmsmtp", kPmsmtp, pmsmtp}, {"mailpull", kMailpull, mailpull}};
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    for (const auto& [section, key] : program.keys) {
      // Another mailbox section has the keys of [POP3].
      const std::string row_section = section == "other" ? "pop3" : section;
      const SettingKey* row = FindSettingKey(row_section, key);
      ASSERT_NE(row, nullptr) << "[" << section << "] " << key
                              << " is read but is no row of hostkit/pmctl/settings_table.cpp";
      EXPECT_TRUE(row->programs & program.bit) << "[" << section << "] " << key << " is read by " << program.name;
    }
    for (const SettingKey& row : SettingKeys()) {
      if (!(row.programs & program.bit)) continue;
      EXPECT_EQ(program.keys.count({Lower(row.section), Lower(row.key)}), 1u)
          << "[" << row.section << "] " << row.key << " is in the table for " << program.name << " but not read";
    }
  }
}

// The example file holds every key commented out, so that a copy of it
// changes nothing and check finds nothing wrong with it.
TEST(SettingsTableTest, TheExampleFileChangesNothing) {
  platform::testing::TempDir temp;
  for (const char* sub : {"spool", "temp", "logs", "In", "Out"}) platform::CreateDirectories(temp / sub);
  platform::testing::WriteTestFile(temp / "pelmora.ini", SettingsIniExample());
  const SettingsReport report = CheckSettings(temp.dir());
  EXPECT_TRUE(report.errors.empty()) << FormatReport(report);
  for (const CheckedSetting& setting : report.settings) EXPECT_FALSE(setting.from_file) << setting.key;
  for (const SettingKey& row : SettingKeys())
    EXPECT_NE(SettingsIniExample().find("\n;" + std::string(row.key) + "="), std::string::npos) << row.key;
}

// The files in the source tree are printed from the table: a row changed
// without printing them again fails here.
TEST(SettingsTableTest, ShippedDocumentsAreWhatTheTablePrints) {
  struct Row {
    const char* path;
    std::string text;
  } rows[] = {
      {"docs/settings.md", SettingsMarkdown()},
      {"packaging/pelmora.ini.example", SettingsIniExample()},
  };
  for (const Row& row : rows) {
    const std::string path = std::string(PM_SOURCE_DIR) + row.path;
    // Not EXPECT_EQ: the whole file in the message would hide the hint.
    EXPECT_TRUE(platform::ReadWholeFile(path) == row.text)
        << row.path << " is not what the table prints: run scripts/settings-docs.sh";
  }
}

TEST(SettingsTableTest, ManualPagesCarryTheHelpAndTheProgramsKeys) {
  const std::string page = ManPage("mailpull", "usage: mailpull [--section NAME]\n  -x  a -dash\n", "0.1.0");
  EXPECT_EQ(page.rfind(".\\\" ", 0), 0u);
  EXPECT_NE(page.find(".TH MAILPULL 8 \"\" \"pelmora-mailgate 0.1.0\""), std::string::npos);
  EXPECT_NE(page.find(".nf\nusage: mailpull [\\-\\-section NAME]\n  \\-x  a \\-dash\n.fi\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".B Address\n"), std::string::npos);
  EXPECT_EQ(page.find(".B RequireAuth\n"), std::string::npos) << "a key of pmsmtp alone";
  EXPECT_NE(page.find(".BR pmsmtp (8)"), std::string::npos);
  EXPECT_EQ(ManPage("pelmora", "", "0.1.0"), "");
}

}  // namespace
}  // namespace pm::pmctl
