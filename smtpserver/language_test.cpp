#include "smtpserver/language.h"

#include <gtest/gtest.h>

#include "platform/exe_path.h"
#include "platform/profile.h"
#include "smtpserver/test_folder.h"

namespace pm::smtpserver {
namespace {

using testing::TestFolder;

TEST(CollectionFileNameTest, ReplacesTheExtension) {
  struct Row {
    const char* language;
    const char* expected;
  } rows[] = {
      {"English", "English.new"},
      {"English.lng", "English.new"},
      {"de.v2.lang", "de.v2.new"},
      {"russian", "russian.new"},
      {"", ".new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    EXPECT_EQ(CollectionFileName(row.language), row.expected);
  }
}

TEST(BuiltInTextsTest, AreWindows1251Bytes) {
  // "SMTP-c" with a Latin c, then "ервер запущен" in Windows-1251.
  EXPECT_EQ(cSMTPServRunning.builtin,
            "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE7\xE0\xEF\xF3\xF9\xE5\xED");
  EXPECT_EQ(cSMTPServRunning.builtin[5], 'c');
  EXPECT_EQ(cErrorInvalidTypeMes.builtin.find("%s"), 0u);
}

TEST(LanguageStringsTest, BuiltInLanguageUsesNoFiles) {
  TestFolder folder;
  folder.Write("Russian.lng", "[Server]\r\ncSMTPServRunning=from the file\r\n");
  LanguageStrings strings(folder.dir());
  EXPECT_FALSE(strings.Select("Russian"));
  EXPECT_FALSE(strings.has_language_file());
  for (const LanguageText* text : {&cSMTPServCreate, &cSMTPServRunning, &cSMTPServStopped,
                                   &cSMTPServDestroy, &cErrorNonApprEmail, &cErrorInvalidTypeMes}) {
    SCOPED_TRACE(text->key);
    EXPECT_EQ(strings.Get(*text), text->builtin);
  }
  EXPECT_FALSE(folder.Exists("Russian.new"));
}

TEST(LanguageStringsTest, LanguageFileTextsAndMissingKeys) {
  TestFolder folder;
  folder.Write("English.lng",
               "[Server]\r\n"
               "cSMTPServRunning=SMTP server running\r\n"
               "cSMTPServCreate=\r\n");
  LanguageStrings strings(folder.dir());
  ASSERT_TRUE(strings.Select("English"));
  struct Row {
    const char* name;
    const LanguageText& text;
    const char* expected;
  } rows[] = {
      {"translated", cSMTPServRunning, "SMTP server running"},
      {"missing", cSMTPServStopped, "?cSMTPServStopped"},
      {"empty value counts as missing", cSMTPServCreate, "?cSMTPServCreate"},
      {"missing text with placeholders", cErrorInvalidTypeMes, "?cErrorInvalidTypeMes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strings.Get(row.text), row.expected);
  }
  platform::ProfileFile collection(folder.path("English.new"));
  EXPECT_EQ(collection.ReadString("Server", "cSMTPServStopped", "none"), cSMTPServStopped.builtin);
  EXPECT_EQ(collection.ReadString("Server", "cSMTPServCreate", "none"), cSMTPServCreate.builtin);
  EXPECT_EQ(collection.ReadString("Server", "cErrorInvalidTypeMes", "none"), cErrorInvalidTypeMes.builtin);
  EXPECT_EQ(collection.ReadString("Server", "cSMTPServRunning", "none"), "none");
}

size_t Placeholders(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find("%s"); at != std::string_view::npos; at = text.find("%s", at + 2)) ++count;
  return count;
}

// The English file that ships with the programs (the build copies it beside
// this test) translates every text, with the placeholders of the built-in one.
TEST(LanguageStringsTest, ShippedEnglishFileTranslatesEveryText) {
  const std::string exe = platform::ExecutablePath();
  const std::string shipped =
      platform::testing::ReadTestFile(exe.substr(0, exe.find_last_of("\\/") + 1) + "English.lng");
  ASSERT_FALSE(shipped.empty());
  TestFolder folder;
  folder.Write("English.lng", shipped);
  LanguageStrings strings(folder.dir());
  ASSERT_TRUE(strings.Select("English"));
  for (const LanguageText& text : kLanguageTexts) {
    SCOPED_TRACE(std::string(text.key));
    const std::string translated = strings.Get(text);
    EXPECT_NE(translated.front(), '?');
    EXPECT_EQ(Placeholders(translated), Placeholders(text.builtin));
    for (unsigned char c : translated) EXPECT_LT(c, 0x80) << "plain ASCII, readable in every code page";
  }
  EXPECT_FALSE(folder.Exists("English.new"));
}

TEST(LanguageStringsTest, MissingLanguageFileRecordsEveryKeyOnce) {
  TestFolder folder;
  LanguageStrings strings(folder.dir());
  ASSERT_TRUE(strings.Select("English"));
  EXPECT_EQ(strings.Get(cSMTPServStopped), "?cSMTPServStopped");
  const std::string after_first = folder.Read("English.new");
  EXPECT_EQ(strings.Get(cSMTPServStopped), "?cSMTPServStopped");
  EXPECT_EQ(folder.Read("English.new"), after_first);
}

TEST(LanguageStringsTest, LanguageNameIsCaseSensitive) {
  TestFolder folder;
  folder.Write("russian.lng", "[Server]\r\ncSMTPServRunning=from russian.lng\r\n");
  LanguageStrings strings(folder.dir());
  ASSERT_TRUE(strings.Select("russian"));
  EXPECT_EQ(strings.Get(cSMTPServRunning), "from russian.lng");
  EXPECT_EQ(strings.Get(cSMTPServStopped), "?cSMTPServStopped");
  EXPECT_TRUE(folder.Exists("russian.new"));
}

TEST(LanguageStringsTest, SelectingAgainReplacesTheFile) {
  TestFolder folder;
  folder.Write("English.lng", "[Server]\r\ncSMTPServRunning=running\r\n");
  folder.Write("German.lng", "[Server]\r\ncSMTPServRunning=laeuft\r\n");
  LanguageStrings strings(folder.dir());
  strings.Select("English");
  strings.Select("German");
  EXPECT_EQ(strings.Get(cSMTPServRunning), "laeuft");
  strings.Select("Russian");
  EXPECT_FALSE(strings.has_language_file());
  EXPECT_EQ(strings.Get(cSMTPServRunning), cSMTPServRunning.builtin);
}

}  // namespace
}  // namespace pm::smtpserver
